#include <exception>
#include <set>

#include "utilslib/settings/live_reg_settings.h"
#include "utilslib/settings/registry_key.h"

namespace UtilsLib {
namespace {

// No registry-view flag: a 32-bit process on 64-bit Windows reads the 32-bit view.
const char kSettingsKeyPath[] = "Software\\Tavrin\\Ostrel";

// Reads one value as at most 4 bytes. Answers false when the key or the value is missing or
// the data does not fit; shorter data fills the low-order bytes of a zeroed number.
bool ReadSetting(const std::string& settingName, DWORD& value) {
    DWORD buffer = 0;
    DWORD size = sizeof(buffer);
    DWORD type = REG_DWORD;
    RegistryKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) {
        return false;
    }
    const LSTATUS status = ::RegQueryValueExA(key.Get(), settingName.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(&buffer), &size);
    if (status != ERROR_SUCCESS) return false;
    value = buffer;
    return true;
}

}  // namespace

void LiveRegSettings::Refresh() {
    CriticalSectionGuard guard(settingsLock);

    std::set<std::string> changedNames;
    for (auto& [settingName, watched] : watchedValues) {
        DWORD value = 0;
        watched.present = ReadSetting(settingName, value);
        if (!watched.present) continue;  // a failed read keeps the last value and is no change
        if (watched.value != value && changeListeners.find(settingName) != changeListeners.end()) {
            changedNames.insert(settingName);
        }
        watched.value = value;
    }

    // Listeners run once every value is stored, so whatever they look up is this refresh's. Every
    // one of them is called, also after another has thrown: the values are stored already, and a
    // listener passed over now would miss the change for good. The first exception is handed on
    // once they all have run.
    std::exception_ptr firstFailure;
    for (const std::string& settingName : changedNames) {
        CallListeners(settingName, firstFailure);
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

void LiveRegSettings::CallListeners(const std::string& settingName, std::exception_ptr& firstFailure) {
    try {
        // A copy: a listener may add listeners, which must not move the one being called.
        const std::vector<ChangeListener> listeners = changeListeners.find(settingName)->second;
        for (const ChangeListener& listener : listeners) {
            try {
                listener(settingName);
            } catch (...) {
                if (!firstFailure) firstFailure = std::current_exception();
            }
        }
    } catch (...) {
        // Memory ran out for the copy: this setting's listeners miss this change.
        if (!firstFailure) firstFailure = std::current_exception();
    }
}

}  // namespace UtilsLib
