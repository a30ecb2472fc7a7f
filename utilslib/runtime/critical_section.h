#pragma once

#include <windows.h>

#include "utilslib/runtime/thread_annotations.h"

namespace UtilsLib {

class ConditionVariable;

// A CRITICAL_SECTION owned for the object's lifetime. Like every Win32 critical section it
// may be entered again by the thread that already holds it; the settings table and the
// activity registry rely on that. A capability: the fields it guards say UTILSLIB_GUARDED_BY(it).
class UTILSLIB_CAPABILITY("critical section") CriticalSection {
public:
    CriticalSection() { ::InitializeCriticalSection(&section); }
    // A section held only for a few instructions at a time: a thread that finds it taken spins
    // up to spinCount times before it sleeps, since a sleep and a wake-up cost far more than the
    // wait would. Single-processor systems never spin.
    explicit CriticalSection(DWORD spinCount) { ::InitializeCriticalSectionAndSpinCount(&section, spinCount); }
    ~CriticalSection() { ::DeleteCriticalSection(&section); }

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() UTILSLIB_ACQUIRE() { ::EnterCriticalSection(&section); }
    void Leave() UTILSLIB_RELEASE() { ::LeaveCriticalSection(&section); }
    // Enters without waiting; answers whether it did. Where waiting could hang (the end of the
    // process, when the holder may never leave).
    [[nodiscard]] bool TryEnter() UTILSLIB_TRY_ACQUIRE(true) { return ::TryEnterCriticalSection(&section) != FALSE; }

private:
    friend class ConditionVariable;  // its wait leaves and enters the section itself

    CRITICAL_SECTION section;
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
