#include "utilslib/logging/log_switches.h"

#include "utilslib/settings/live_reg_settings.h"

namespace UtilsLib {
namespace {

// The filter's masks when no setting says otherwise.
const DWORD kDefaultLevelMask = 7;
const DWORD kDefaultCategoryMask = 31;
const DWORD kVerboseLevel = 8;
const DWORD kFileIoCategory = 0x20;

// A setting whose absence counts as 0.
DWORD ValueOrZero(const char* name) {
    DWORD value = 0;
    (void)LiveRegSettings::GetValue(name, value);  // left at 0 when absent
    return value;
}

}  // namespace

void LogSwitches::LoadSettingsAtConstruction() {
    LiveRegSettings* settings = LiveRegSettings::Instance();
    // Refreshed even when Instance() has just built it, so that a new settings object is read
    // twice: once by its own construction and once here.
    try {
        settings->Refresh();
    } catch (...) {
        // Dropped: a listener of some setting threw. As on the settings thread, the values read
        // stay stored and every other listener has run; the logger's first use must not fail for
        // it.
    }
    LoadSettings();
}

void LogSwitches::LoadSettings() {
    // Computed first and stored once, so that a producer filtering meanwhile never sees a mask
    // half way through the rules.
    const bool loggingOn = ValueOrZero("orvosvc_logging") != 0;
    DWORD levels = kDefaultLevelMask;
    DWORD categories = kDefaultCategoryMask;
    if (ValueOrZero("orvosvc_logging_verbose") != 0) levels |= kVerboseLevel;
    if (ValueOrZero("orvosvc_logging_fileio") != 0) categories |= kFileIoCategory;

    DWORD value = 0;
    // A trace or category setting replaces the whole mask, the bits added above included.
    if (LiveRegSettings::GetValue("orvosvc_logging_trace", value)) levels = value;
    if (LiveRegSettings::GetValue("orvosvc_logging_category", value)) categories = value;
    DWORD truncation = 0;
    const bool truncationPresent = LiveRegSettings::GetValue("orvosvc_disable_log_truncation", truncation);
    const bool stackLoggingOn = ValueOrZero("stack_logging") != 0;

    // A switch set in code wins over the registry's, each on its own; the lock keeps a value that
    // a program sets meanwhile from being overwritten by the registry's.
    CriticalSectionGuard guard(switchesLock);
    // Kept as it was when the setting is absent.
    if (truncationPresent) registryTruncationDisabled = truncation != 0;
    const auto pick = [this](Switch which, DWORD fromRegistry) {
        const CodeValue& code = inCode[static_cast<size_t>(which)];
        return code.set ? code.value : fromRegistry;
    };
    enabled = pick(Switch::kEnabled, loggingOn ? 1 : 0) != 0;
    levelMask = pick(Switch::kLevelMask, levels);
    categoryMask = pick(Switch::kCategoryMask, categories);
    stackLogging = stackLoggingOn;
    truncationDisabled = pick(Switch::kTruncationDisabled, registryTruncationDisabled ? 1 : 0) != 0;
}

void LogSwitches::SetInCode(Switch which, DWORD value) {
    CriticalSectionGuard guard(switchesLock);
    inCode[static_cast<size_t>(which)] = {true, value};
    Apply(which, value);
}

void LogSwitches::LeaveSwitchesToRegistry() {
    {
        CriticalSectionGuard guard(switchesLock);
        for (size_t which = 0; which < kSwitchCount; ++which) inCode[which] = CodeValue();
    }
    LoadSettings();
}

void LogSwitches::Apply(Switch which, DWORD value) {
    switch (which) {
        case Switch::kEnabled:
            enabled = value != 0;
            break;
        case Switch::kLevelMask:
            levelMask = value;
            break;
        case Switch::kCategoryMask:
            categoryMask = value;
            break;
        case Switch::kTruncationDisabled:
            truncationDisabled = value != 0;
            break;
    }
}

}  // namespace UtilsLib
