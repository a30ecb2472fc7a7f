#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>

#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/thread_annotations.h"

namespace UtilsLib {

// The logger's switches: the filter that producers read without a lock, loaded from the
// process-wide LiveRegSettings by the tool's rules, and the values a program sets in code, which
// every later load keeps in place of the registry's, switch by switch (docs/logging.md, "The
// switches").
//
// Thread safety: every member from any thread.
class LogSwitches final {
public:
    LogSwitches() = default;
    LogSwitches(const LogSwitches&) = delete;
    LogSwitches& operator=(const LogSwitches&) = delete;

    // Copies the switches from the process-wide LiveRegSettings into the filter, but for those
    // set in code, which keep their values; at the end of the logger's construction and at the
    // start of every writer pass.
    void LoadSettings() UTILSLIB_EXCLUDES(switchesLock);
    // The last step of the logger's construction: refresh the process-wide settings, then load
    // them.
    void LoadSettingsAtConstruction();

    // The switches a program may set in code (Logger::SetLoggingEnabled and its kin).
    enum class Switch { kEnabled, kLevelMask, kCategoryMask, kTruncationDisabled };
    // Sets a switch in code: the filter takes the value at once, and every later settings load
    // keeps it in place of the registry's. Thread-safe.
    void SetInCode(Switch which, DWORD value) UTILSLIB_EXCLUDES(switchesLock);
    // Forgets every value set in code, and loads the settings: each switch follows the registry
    // again. Thread-safe.
    void LeaveSwitchesToRegistry() UTILSLIB_EXCLUDES(switchesLock);

    std::atomic<bool> enabled{false};             // master switch; cleared when the file cannot be opened
    std::atomic<DWORD> categoryMask{0};           // categories that pass the filter
    std::atomic<DWORD> levelMask{0};              // levels that pass the filter
    std::atomic<bool> stackLogging{false};        // copy of "stack_logging"; nothing reads it
    std::atomic<bool> truncationDisabled{false};  // "orvosvc_disable_log_truncation": the log is never cut

private:
    // A switch's value set in code, if any.
    struct CodeValue {
        bool set = false;
        DWORD value = 0;
    };
    static const size_t kSwitchCount = 4;

    // Stores a switch's value into the filter.
    void Apply(Switch which, DWORD value);

    // Guards what the program set in code, so that a settings load never stores the registry's
    // value over one that a program sets meanwhile.
    CriticalSection switchesLock;
    CodeValue inCode[kSwitchCount] UTILSLIB_GUARDED_BY(switchesLock);
    // "orvosvc_disable_log_truncation" as the registry last had it: its absence keeps it.
    bool registryTruncationDisabled UTILSLIB_GUARDED_BY(switchesLock) = false;
};

}  // namespace UtilsLib
