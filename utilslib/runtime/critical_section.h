#pragma once

#include "utilslib/runtime/thread_annotations.h"

namespace UtilsLib {

class ConditionVariable;

// A CRITICAL_SECTION owned for the object's lifetime. Like every Win32 critical section it
// may be entered again by the thread that already holds it; the settings table and the
// activity registry rely on that. A capability: the fields it guards say UTILSLIB_GUARDED_BY(it).
// The section is kept as bytes of its size, so that this header brings no <windows.h> to a
// program that includes it.
class UTILSLIB_CAPABILITY("critical section") CriticalSection {
public:
    CriticalSection();
    // A section held only for a few instructions at a time: a thread that finds it taken spins
    // up to spinCount times before it sleeps, since a sleep and a wake-up cost far more than the
    // wait would. Single-processor systems never spin.
    explicit CriticalSection(unsigned long spinCount);
    ~CriticalSection();

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() UTILSLIB_ACQUIRE();
    void Leave() UTILSLIB_RELEASE();
    // Enters without waiting; returns whether it did. Where waiting could hang (the end of the
    // process, when the holder may never leave).
    [[nodiscard]] bool TryEnter() UTILSLIB_TRY_ACQUIRE(true);

private:
    friend class ConditionVariable;  // its wait leaves and enters the section itself

    // The size of a CRITICAL_SECTION (checked where it is built).
    static const unsigned kSectionBytes = sizeof(void*) == 8 ? 40 : 24;
    alignas(void*) unsigned char section[kSectionBytes];
};

// Holds a CriticalSection for one scope, and leaves it on every path out of that scope.
// Neither copyable nor movable, so a guard has to be named to exist at all.
class UTILSLIB_SCOPED_CAPABILITY CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection& lockToHold) UTILSLIB_ACQUIRE(lockToHold) : heldLock(lockToHold) {
        heldLock.Enter();
    }
    ~CriticalSectionGuard() UTILSLIB_RELEASE() { heldLock.Leave(); }

    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CriticalSection& heldLock;
};

}  // namespace UtilsLib
