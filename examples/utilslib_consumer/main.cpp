// A small program built on UtilsLib: it logs to a file of its own through the logger's writer,
// watches one setting and changes it to see its listener called, and lists the worker threads
// that the activity registry knows.
//   utilslib_consumer <log file>
// Logging must be switched on ("orvosvc_logging" under HKLM\Software\Tavrin\Ostrel); the watched
// setting, "orvosvc_drivetest_rebase", is put back as it was found.

#include <windows.h>

#include <cstdio>
#include <string>

#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/settings/live_reg_settings.h"

namespace {

const char kSettingsKey[] = "Software\\Tavrin\\Ostrel";
const char kWatched[] = "orvosvc_drivetest_rebase";

// Stores a REG_DWORD under the settings key, or removes the value when there is none to store.
void StoreSetting(const char* name, const DWORD* value) {
    HKEY key = nullptr;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return;
    }
    if (value != nullptr) {
        ::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), sizeof(*value));
    } else {
        ::RegDeleteValueA(key, name);
    }
    ::RegCloseKey(key);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: utilslib_consumer <log file>\n");
        return 2;
    }

    UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
    logger->SetLogFilePath(argv[1]);
    if (!logger->Start()) return 1;
    logger->Log(1, 4, "consumer started with %d argument", argc - 1);

    UtilsLib::LiveRegSettings* settings = UtilsLib::LiveRegSettings::Instance();
    const bool watching = settings->AddChangeListener(kWatched, [logger](const std::string& name) {
        DWORD value = 0;
        if (UtilsLib::LiveRegSettings::GetValue(name, value)) {
            logger->Log(1, 4, "setting %s changed to %lu", name.c_str(), static_cast<unsigned long>(value));
        }
    });
    if (!watching) return 1;
    // A new value, read by the next refresh, calls the listener; then the old one goes back.
    DWORD original = 0;
    const bool present = UtilsLib::LiveRegSettings::GetValue(kWatched, original);
    const DWORD changed = original + 1;
    StoreSetting(kWatched, &changed);
    settings->Refresh();
    StoreSetting(kWatched, present ? &original : nullptr);

    const std::vector<UtilsLib::ThreadActivityEntry> workers = UtilsLib::ThreadActivityRegistry::Instance()->Snapshot();
    logger->Log(1, 4, "%u worker threads in the activity registry", static_cast<unsigned>(workers.size()));

    logger->Stop();  // writes every record queued so far
    return 0;
}
