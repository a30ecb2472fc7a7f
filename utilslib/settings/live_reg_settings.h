#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/thread.h"
#include "utilslib/runtime/unique_any.h"

namespace UtilsLib {

template <typename T>
class NoDestructor;

// A watched setting's latest read.
struct WatchedValue {
    unsigned long value = 0;  // the latest successful read; a failed read leaves it as it was
    bool present = false;     // whether the latest read found the value
};

// Called with a setting's name when a refresh finds that its value changed.
using ChangeListener = std::function<void(const std::string& settingName)>;

// The system calls that the settings thread makes, in one table so that a test can stand in for
// them (a stepped clock). SystemLiveRegSettingsCalls() returns the system's own.
struct LiveRegSettingsCalls {
    unsigned long long (*readTick)();           // GetTickCount64: read after each wait
    void (*pause)(unsigned long milliseconds);  // Sleep: a pass held back, or a wait that failed
};
const LiveRegSettingsCalls& SystemLiveRegSettingsCalls();

// The process-wide table of thirteen 32-bit settings read from the values under
// HKEY_LOCAL_MACHINE\Software\Tavrin\Ostrel, re-read by its own thread body every 20 s,
// with change listeners per setting. Built on first use; the process-wide object is never
// destroyed (NoDestructor).
//
//     unsigned long verbose = 0;
//     if (UtilsLib::LiveRegSettings::GetValue("orvosvc_logging_verbose", verbose)) { /* present */ }
//
//     UtilsLib::LiveRegSettings* settings = UtilsLib::LiveRegSettings::Instance();
//     if (!settings->AddChangeListener("disable_udp", [](const std::string& name) { /* re-read it */ })) {
//         /* not a watched name */
//     }
//     if (!settings->Start()) { /* values are read once, at the first use, and never again */ }
//     ...
//     settings->Stop();  // before the process exits
//
// Without its thread started, the values are those read when the table was built (or by an
// explicit Refresh()): a change in the registry reaches the program, and its listeners, only
// through a refresh.
//
// Thread safety: GetValue, Refresh and AddChangeListener may be called from any thread; they
// serialise on settingsLock, which the holding thread may enter again, so a listener may call
// GetValue. Listeners run on the thread that refreshes (the settings thread once started, or the
// thread that builds the logger), with settingsLock held: a listener must not wait for another
// thread that reads settings, which would wait for the lock in turn. A listener may ask for the
// process-wide logger, also while another thread builds it.
class LiveRegSettings : public Thread {
public:
    // The process-wide settings, built (and read from the registry) on the first call. A
    // construction that throws leaves nothing behind; the next call tries again. Threads whose
    // first calls race get one object; the others wait for its construction, which waits for no
    // other thread (it has no listeners to call yet).
    static LiveRegSettings* Instance();

    // Looks a watched setting up in the process-wide settings. Returns true and sets value when
    // the name is watched (byte for byte, letter case included) and its latest read found it;
    // otherwise returns false and leaves value untouched. Never adds a name.
    [[nodiscard]] static bool GetValue(const std::string& settingName, unsigned long& value);

    // Re-reads every watched value, then calls the listeners of each setting whose value
    // changed, in name order and then in the order they were added. Every one of them is called,
    // also when an earlier one throws; then the first exception passes to the caller, with the
    // values read stored and the lock released. Memory running out (std::bad_alloc) stores
    // nothing and calls no listener: the next refresh finds the same changes. A value is read as at
    // most 4 bytes whatever its type: use REG_DWORD (a string "0" reads as 48, and so switches
    // logging on).
    void Refresh();

    // Adds a listener for one watched setting. Returns false, adding nothing, for a name that
    // is not watched or an empty listener. A listener added during a refresh is first called by
    // a later refresh.
    [[nodiscard]] bool AddChangeListener(const std::string& settingName, ChangeListener listener);

    ~LiveRegSettings();

protected:
    // Reads the registry once. The settings thread reads its clock and pauses through `calls`
    // (the system's own unless a test passes its stand-ins).
    explicit LiveRegSettings(const LiveRegSettingsCalls& calls = SystemLiveRegSettingsCalls());

    // The settings thread: touches the activity registry, waits up to 500 ms on the named
    // semaphore and refreshes once 20 000 ms have passed since the previous refresh. A release
    // of the semaphore ends the wait at once, but passes never follow each other closer than
    // 50 ms. A listener that throws does not end the thread.
    void Run() override UTILSLIB_EXCLUDES(settingsLock);

private:
    friend class NoDestructor<LiveRegSettings>;

    const LiveRegSettingsCalls calls;  // the clock and the pause of the settings thread
    std::map<std::string, WatchedValue> watchedValues UTILSLIB_GUARDED_BY(settingsLock);
    CriticalSection settingsLock;
    UniqueHandle driveTestSemaphore;  // "orvq_drivetest_sm"; no handle when it could not be created
    std::map<std::string, std::vector<ChangeListener>> changeListeners UTILSLIB_GUARDED_BY(settingsLock);
};

}  // namespace UtilsLib
