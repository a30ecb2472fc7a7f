#include "utilslib/settings/live_reg_settings.h"

#include <windows.h>

#include <exception>
#include <new>
#include <vector>

#include "utilslib/runtime/no_destructor.h"
#include "utilslib/runtime/system_resources.h"
#include "utilslib/runtime/thread_activity_registry.h"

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

// The semaphore, created or opened; no handle when the name is held by another kind of object.
UniqueHandle OpenDriveTestSemaphore() {
    HANDLE semaphore = ::CreateSemaphoreA(nullptr, 0, 1, kDriveTestSemaphoreName);
    return UniqueHandle(semaphore != nullptr ? semaphore : UniqueHandle::Invalid());
}

// No registry-view flag: a 32-bit process on 64-bit Windows reads the 32-bit view.
const char kSettingsKeyPath[] = "Software\\Tavrin\\Ostrel";

// Reads one value as at most 4 bytes. Returns false when the key or the value is missing or
// the data does not fit; shorter data fills the low-order bytes of a zeroed number.
bool ReadSetting(const std::string& settingName, DWORD& value) {
    DWORD buffer = 0;
    DWORD size = sizeof(buffer);
    DWORD type = REG_DWORD;
    HKEY rawKey = nullptr;
    const LSTATUS opened = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_READ, &rawKey);
    UniqueRegistryKey key(rawKey);
    if (opened != ERROR_SUCCESS) return false;
    const LSTATUS status = ::RegQueryValueExA(key.Get(), settingName.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(&buffer), &size);
    if (status != ERROR_SUCCESS) return false;
    value = buffer;
    return true;
}

unsigned long long ReadTick() { return ::GetTickCount64(); }
void Pause(unsigned long milliseconds) { ::Sleep(milliseconds); }

const DWORD kWaitTimeoutMs = 500;
const LONGLONG kRefreshIntervalMs = 20000;
// The closest that two passes may follow each other, however often the semaphore is released:
// another process may have made it first with a large count and release it in a loop.
const LONGLONG kMinPassIntervalMs = 50;

}  // namespace

const LiveRegSettingsCalls& SystemLiveRegSettingsCalls() {
    static const LiveRegSettingsCalls systemCalls = {&ReadTick, &Pause};
    return systemCalls;
}

LiveRegSettings::LiveRegSettings(const LiveRegSettingsCalls& settingsCalls)
    : Thread("LiveRegSettings"),
      calls(settingsCalls),
      watchedValues(),
      settingsLock(),
      driveTestSemaphore(OpenDriveTestSemaphore()),
      changeListeners() {
    for (const char* settingName : kWatchedNames) watchedValues[settingName] = WatchedValue();
    Refresh();
}

LiveRegSettings::~LiveRegSettings() {
    Stop();  // the body uses the members below
}

LiveRegSettings* LiveRegSettings::Instance() {
    // Racing first calls wait while it is built, which is safe: the construction takes only a
    // lock of its own and calls no listener (none can be added before the object is returned),
    // so it waits for nothing that a waiting thread could hold.
    static NoDestructor<LiveRegSettings> settings;
    return settings.Get();
}

bool LiveRegSettings::GetValue(const std::string& settingName, unsigned long& value) {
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

void LiveRegSettings::Refresh() {
    CriticalSectionGuard guard(settingsLock);

    // Everything the refresh needs memory for comes before anything is stored: one that runs out
    // of memory stores nothing, and the next finds the same changes and calls their listeners.
    struct Read {
        WatchedValue* watched;
        DWORD value;
        bool present;
    };
    std::vector<Read> reads;
    std::vector<const std::string*> changedNames;  // in name order, as the table is
    reads.reserve(watchedValues.size());
    changedNames.reserve(watchedValues.size());
    for (auto& [settingName, watched] : watchedValues) {
        Read read = {&watched, 0, false};
        read.present = ReadSetting(settingName, read.value);
        reads.push_back(read);
        // A failed read keeps the last value and is no change.
        if (read.present && watched.value != read.value && changeListeners.find(settingName) != changeListeners.end()) {
            changedNames.push_back(&settingName);
        }
    }
    // The listeners to call, copied before the first is called: a listener may add listeners, to
    // its own setting or a later one, and those are first called by a later refresh; nor may an
    // addition move the listener being called.
    std::vector<std::vector<ChangeListener>> listenersToCall;
    listenersToCall.reserve(changedNames.size());
    for (const std::string* settingName : changedNames)
        listenersToCall.push_back(changeListeners.find(*settingName)->second);

    for (const Read& read : reads) {
        read.watched->present = read.present;
        if (read.present) read.watched->value = read.value;
    }

    // Listeners run once every value is stored, so whatever they look up is this refresh's. Every
    // one of them is called, also after another has thrown: the values are stored already, and a
    // listener passed over now would miss the change for good. The first exception is handed on
    // once they all have run.
    std::exception_ptr firstFailure;
    for (size_t setting = 0; setting < listenersToCall.size(); ++setting) {
        for (const ChangeListener& listener : listenersToCall[setting]) {
            try {
                listener(*changedNames[setting]);
            } catch (...) {
                // Kept to hand on below; a later listener's exception is dropped: the caller
                // learns from the first that a listener failed, and each has run all the same.
                if (!firstFailure) firstFailure = std::current_exception();
            }
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

void LiveRegSettings::Run() {
    if (stopRequested) return;

    // Starts at 0, not at the current tick: the first pass refreshes once the system has been
    // up for 20 s.
    LONGLONG lastRefreshTick = 0;
    // Where the previous pass ended; the first pass is never held back.
    LONGLONG lastPassTick = -kMinPassIntervalMs;
    for (;;) {
        try {
            ThreadActivityRegistry::Touch(threadId);
        } catch (const std::bad_alloc&) {
            // Memory is short: the pass goes on unmarked, and the next one tries again.
        }
        // The semaphore lets another process cut the wait short; it never forces a refresh.
        // Without one, or when the wait fails at once, the pass pauses as long as the wait would.
        if (!driveTestSemaphore.IsValid() ||
            ::WaitForSingleObject(driveTestSemaphore.Get(), kWaitTimeoutMs) == WAIT_FAILED) {
            calls.pause(kWaitTimeoutMs);
        }
        const LONGLONG tick = static_cast<LONGLONG>(calls.readTick());
        const LONGLONG sinceLastPass = tick - lastPassTick;
        LONGLONG heldBackMs = 0;
        if (sinceLastPass < kMinPassIntervalMs) {
            heldBackMs = kMinPassIntervalMs - (sinceLastPass < 0 ? 0 : sinceLastPass);
            calls.pause(static_cast<DWORD>(heldBackMs));
        }
        lastPassTick = tick + heldBackMs;
        if (tick >= lastRefreshTick + kRefreshIntervalMs) {
            lastRefreshTick = tick;  // the tick read before the refresh
            try {
                Refresh();
            } catch (...) {
                // Dropped, and the thread goes on reading the registry. A listener threw: the
                // other listeners have run and the values read stay stored, as for any caller of
                // Refresh(). Or memory ran out: nothing was stored, and the next refresh finds the
                // same changes.
            }
        }
        if (stopRequested) return;
    }
}

}  // namespace UtilsLib
