#include "utilslib/logging/logger.h"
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
    LiveRegSettings::GetValue(name, value);
    return value;
}

}  // namespace

void Logger::LoadSettingsAtConstruction() {
    LiveRegSettings* settings = LiveRegSettings::Instance();
    // Refreshed even when Instance() has just built it, so that a new settings object is read
    // twice: once by its own construction and once here.
    try {
        settings->Refresh();
    } catch (...) {
        // A listener of some setting threw. As on the settings thread, the values read stay
        // stored and every other listener has run; the logger's first use must not fail for it.
    }
    LoadSettings();
}

void Logger::LoadSettings() {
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
    // Kept as it was when the setting is absent.
    if (LiveRegSettings::GetValue("orvosvc_disable_log_truncation", value)) truncationDisabled = value != 0;
    const bool stackLoggingOn = ValueOrZero("stack_logging") != 0;

    enabled = loggingOn;
    levelMask = levels;
    categoryMask = categories;
    stackLogging = stackLoggingOn;
}

}  // namespace UtilsLib
