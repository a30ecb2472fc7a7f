#pragma once

#include <windows.h>

#include <new>

#include "utilslib/runtime/critical_section.h"

namespace UtilsLib {

// A Win32 condition variable: a thread holding a CriticalSection sleeps until another thread,
// having changed what the lock guards, wakes it. Lives as long as its owner; needs no release.
class ConditionVariable {
public:
    ConditionVariable() { ::InitializeConditionVariable(&variable); }

    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Leaves lock while it sleeps and holds it again when it returns: woken, or after timeoutMs
    // (INFINITE for no limit). The caller holds the lock exactly once: a lock entered twice
    // would stay held through the sleep. Returns false when the time ran out. A wake may come
    // without a change: the caller looks again at what it waits for.
    bool Wait(CriticalSection& lock, DWORD timeoutMs) UTILSLIB_REQUIRES(lock) {
        CRITICAL_SECTION* const section = std::launder(reinterpret_cast<CRITICAL_SECTION*>(lock.section));
        return ::SleepConditionVariableCS(&variable, section, timeoutMs) != FALSE;
    }

    void WakeAll() { ::WakeAllConditionVariable(&variable); }

private:
    CONDITION_VARIABLE variable;
};

}  // namespace UtilsLib
