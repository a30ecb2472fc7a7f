#pragma once

// Which lock guards which field, and which functions need a lock or must not hold one, said so
// that the compiler checks it rather than a comment. Clang's thread-safety analysis
// (-Wthread-safety, an error in the clang build) refuses a guarded field read or written
// without its lock held, a call of a function that needs a lock without it, and a call of a
// function that must not hold one with it. For GCC and MSVC the macros expand to nothing; the
// GCC builds compile the same text.
//
// The analysis looks at one function at a time and ignores constructors and destructors. It
// sees the locks that the function takes itself (through a CriticalSectionGuard) and those its
// own annotations say it holds, and it checks each call against the called function's
// annotations without looking into its body. Our critical sections may be entered again by
// the thread that holds them, but the analysis counts a second entry within one function as a
// fault, so a function that re-enters a lock does it through a call (as
// ThreadActivityRegistry::Touch does through EnsureEntry).
//
// Fields owned by one thread rather than a lock (the logger's "writer thread only") are
// guarded by a ThreadRole (utilslib/runtime/thread_role.h): a capability that no lock backs and
// that holds no state. The functions that belong to that thread say REQUIRES(role), and the
// thread body claims the role once, at its start. The compiler then refuses what a comment
// cannot: a producer-side function that touches the writer's file, its batch or its line
// buffer, or calls a function of the writer's. What no compiler can check is whether a claim
// is made on the right thread at the right time: ownership passes between threads (the owner
// names the file before the writer starts, the writer uses it until it stops), so each claim
// says beside it why the role is its own there. Chromium's sequence checkers check such a claim
// at run time too; our claims are the writer's body and the few owner-side calls made while no
// writer runs, few enough to read, and a run-time check would need a hand-over at every Start
// and Stop.

#if defined(__clang__)
#define UTILSLIB_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define UTILSLIB_THREAD_ANNOTATION(attribute)
#endif

// A type whose objects are capabilities: a lock, or a role.
#define CAPABILITY(name) UTILSLIB_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a capability for their lifetime (a lock guard).
#define SCOPED_CAPABILITY UTILSLIB_THREAD_ANNOTATION(scoped_lockable)

// A field that is read and written only with the capability held.
#define GUARDED_BY(capability) UTILSLIB_THREAD_ANNOTATION(guarded_by(capability))
// A pointer whose target is read and written only with the capability held.
#define PT_GUARDED_BY(capability) UTILSLIB_THREAD_ANNOTATION(pt_guarded_by(capability))

// A function that its caller calls with the capabilities held; it neither takes nor leaves them.
#define REQUIRES(...) UTILSLIB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must not be called with the capabilities held: it takes them itself, or it
// waits, and a lock held across a wait stops every thread that needs it.
#define EXCLUDES(...) UTILSLIB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes the capabilities and returns with them held (no argument: the object's
// own).
#define ACQUIRE(...) UTILSLIB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that leaves capabilities held on entry (no argument: the object's own).
#define RELEASE(...) UTILSLIB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function after whose return the capability counts as held, without taking it: a claim.
#define ASSERT_CAPABILITY(capability) UTILSLIB_THREAD_ANNOTATION(assert_capability(capability))

// A function the analysis does not look into. Give the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS UTILSLIB_THREAD_ANNOTATION(no_thread_safety_analysis)
