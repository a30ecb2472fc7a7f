#include "tests/support/registry_fixture.h"

namespace {

const char kParentPath[] = "Software\\Tavrin";
const char kKeyPath[] = "Software\\Tavrin\\Ostrel";

bool KeyExists(const char* path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}

HKEY CreateSettingsKey() {
    HKEY key = nullptr;
    const LSTATUS status = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr);
    EXPECT_EQ(ERROR_SUCCESS, status);
    return key;
}

}  // namespace

void RegistryTest::SetUp() {
    parentExisted = KeyExists(kParentPath);
    HKEY key = nullptr;
    keyExisted = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (keyExisted) {
        for (DWORD index = 0;; ++index) {
            char name[256];
            DWORD nameLength = sizeof(name);
            DWORD type = 0;
            BYTE data[1024];
            DWORD dataLength = sizeof(data);
            if (::RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS) {
                break;
            }
            saved.push_back({std::string(name, nameLength), type, std::vector<BYTE>(data, data + dataLength)});
        }
        ::RegCloseKey(key);
    }
    DeleteSettingsKey();
}

void RegistryTest::TearDown() {
    DeleteSettingsKey();
    if (keyExisted) {
        HKEY key = CreateSettingsKey();
        for (const SavedValue& value : saved) {
            ::RegSetValueExA(key, value.name.c_str(), 0, value.type, value.data.data(),
                             static_cast<DWORD>(value.data.size()));
        }
        ::RegCloseKey(key);
    } else if (!parentExisted) {
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParentPath);
    }
}

void RegistryTest::SetDword(const std::string& name, DWORD value) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&value);
    SetValue(name, REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof(value)));
}

void RegistryTest::SetValue(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = CreateSettingsKey();
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExA(key, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                                              static_cast<DWORD>(data.size())));
    ::RegCloseKey(key);
}

void RegistryTest::DeleteValue(const std::string& name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    ::RegDeleteValueA(key, name.c_str());
    ::RegCloseKey(key);
}

void RegistryTest::DeleteSettingsKey() {
    const LSTATUS status = ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKeyPath);
    EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
}
