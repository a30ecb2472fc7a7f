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
// Every macro here starts with UTILSLIB_, so that a program that includes our headers keeps the
// usual short names (GUARDED_BY, ACQUIRE, RELEASE...) for its own code or another library's.

#if defined(__clang__)
#define UTILSLIB_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define UTILSLIB_THREAD_ANNOTATION(attribute)
#endif

// A type whose objects are capabilities: a lock.
#define UTILSLIB_CAPABILITY(name) UTILSLIB_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a capability for their lifetime (a lock guard).
#define UTILSLIB_SCOPED_CAPABILITY UTILSLIB_THREAD_ANNOTATION(scoped_lockable)

// A field that is read and written only with the capability held.
#define UTILSLIB_GUARDED_BY(capability) UTILSLIB_THREAD_ANNOTATION(guarded_by(capability))
// A pointer whose target is read and written only with the capability held.
#define UTILSLIB_PT_GUARDED_BY(capability) UTILSLIB_THREAD_ANNOTATION(pt_guarded_by(capability))

// A function that its caller calls with the capabilities held; it neither takes nor leaves them.
#define UTILSLIB_REQUIRES(...) UTILSLIB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must not be called with the capabilities held: it takes them itself, or it
// waits, and a lock held across a wait stops every thread that needs it.
#define UTILSLIB_EXCLUDES(...) UTILSLIB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes the capabilities and returns with them held (no argument: the object's
// own).
#define UTILSLIB_ACQUIRE(...) UTILSLIB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that leaves capabilities held on entry (no argument: the object's own).
#define UTILSLIB_RELEASE(...) UTILSLIB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that acquires the capability only when it returns `result`.
#define UTILSLIB_TRY_ACQUIRE(...) UTILSLIB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function after whose return the capability counts as held, without taking it: a claim.
#define UTILSLIB_ASSERT_CAPABILITY(capability) UTILSLIB_THREAD_ANNOTATION(assert_capability(capability))

// A function the analysis does not look into. Give the reason beside it.
#define UTILSLIB_NO_THREAD_SAFETY_ANALYSIS UTILSLIB_THREAD_ANNOTATION(no_thread_safety_analysis)
