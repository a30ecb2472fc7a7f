#pragma once

#include <windows.h>

namespace UtilsLib {

// An open registry key, closed with RegCloseKey when dropped.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key != nullptr) ::RegCloseKey(key);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HKEY Get() const { return key; }
    // Where an opening call stores the new key; ownership passes to this object.
    HKEY* Receive() { return &key; }

private:
    HKEY key = nullptr;
};

}  // namespace UtilsLib
