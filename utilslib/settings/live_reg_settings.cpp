#include "utilslib/settings/live_reg_settings.h"

namespace UtilsLib {
namespace {

// Another process may release this semaphore to cut the settings thread's wait short.
const char kDriveTestSemaphoreName[] = "orvq_drivetest_sm";

const char* const kWatchedNames[] = {
    "orvosvc_logging",
    "orvosvc_logging_verbose",
    "orvosvc_logging_fileio",
    "orvosvc_logging_trace",
    "orvosvc_logging_category",
    "orvosvc_disable_log_truncation",
    "orvosvc_drivetest_enabled",
    "orvosvc_drivetest_httpstatuscode",
    "orvosvc_drivetest_httpretryafter",
    "orvosvc_drivetest_rebase",
    "disable_udp",
    "orvosvc_drivetest_force_corrupt_payload_download",
    "stack_logging",
};

}  // namespace

LiveRegSettings::LiveRegSettings()
    : Thread("LiveRegSettings"),
      watchedValues(),
      settingsLock(),
      driveTestSemaphore(::CreateSemaphoreA(nullptr, 0, 1, kDriveTestSemaphoreName)),
      changeListeners() {
    for (const char* settingName : kWatchedNames) watchedValues[settingName] = WatchedValue();
    Refresh();
}

LiveRegSettings::~LiveRegSettings() {
    Stop();  // the body uses the members below
}

LiveRegSettings* LiveRegSettings::Instance() {
    // Stored only once construction has succeeded; a throwing construction is retried by the
    // next call. The object is never destroyed. The initialisation guard, held while it is
    // built, is safe to hold: the construction takes only a lock of its own and calls no
    // listener (none can be added before the object is published), so it waits for nothing that
    // a thread waiting on the guard could hold.
    static LiveRegSettings* const settings = new LiveRegSettings();
    return settings;
}

bool LiveRegSettings::GetValue(const std::string& settingName, DWORD& value) {
    LiveRegSettings* settings = Instance();
    CriticalSectionGuard guard(settings->settingsLock);
    const auto entry = settings->watchedValues.find(settingName);
    if (entry == settings->watchedValues.end() || !entry->second.present) return false;
    value = entry->second.value;
    return true;
}

bool LiveRegSettings::AddChangeListener(const std::string& settingName, ChangeListener listener) {
    if (!listener) return false;  // it could only ever throw std::bad_function_call
    CriticalSectionGuard guard(settingsLock);
    if (watchedValues.find(settingName) == watchedValues.end()) return false;
    changeListeners[settingName].push_back(std::move(listener));
    return true;
}

}  // namespace UtilsLib
