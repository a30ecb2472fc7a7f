/*
 * Takes a settings key under HKEY_LOCAL_MACHINE out of the way for one test, in the 64-bit and the
 * 32-bit registry view. SetUp copies both views into saved and deletes the key; TearDown deletes
 * whatever the test left and rebuilds the key from saved. In between, the write helpers create the
 * key on demand, and a view of 0 adds no flag, so the process gets its default view. Deletion can
 * loosen a restrictive DACL first, which lets a test lock the key and still be cleaned up after.
 */
#include "tests/support/registry_fixture.h"

#include <sddl.h>

namespace {

const char kParentPath[] = "Software\\Tavrin";
const char kKeyPath[] = "Software\\Tavrin\\Ostrel";
const REGSAM kBothViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};

bool KeyExists(const char* path, REGSAM view) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}

// Opens the key or creates it together with a missing parent; the caller closes the handle.
// ASSERT_EQ needs a void function, so a failure here is only recorded and the caller runs on.
HKEY CreateSettingsKey(REGSAM view) {
    HKEY key = nullptr;
    const LSTATUS status = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS | view,
                                             nullptr, &key, nullptr);
    EXPECT_EQ(ERROR_SUCCESS, status);
    return key;
}

// Replaces the key's DACL by the one an SDDL string describes.
void SetKeyDacl(const char* path, REGSAM view, const char* sddl) {
    HKEY key = nullptr;
    // WRITE_DAC alone is asked for because an owner holds that right whatever the DACL says, while
    // a request for write access would be refused on a read-only key.
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, WRITE_DAC | view, &key));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor));
    ::LocalFree(descriptor);
    ::RegCloseKey(key);
}

void DeleteKey(const char* path, REGSAM view) {
    LSTATUS status = ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path, view, 0);
    if (status == ERROR_ACCESS_DENIED) {
        // A key a test made read-only: its owner may still give everyone full access back.
        SetKeyDacl(path, view, "D:(A;;KA;;;WD)");
        status = ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path, view, 0);
    }
    // A key that is not there counts as deleted, so cleanup can run in any state.
    EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << path << ": " << status;
}

void SetValueInView(REGSAM view, const std::string& name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = CreateSettingsKey(view);
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExA(key, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                                              static_cast<DWORD>(data.size())));
    ::RegCloseKey(key);
}

}  // namespace

void RegistryTest::SetUp() {
    for (REGSAM view : kBothViews) {
        SavedView state;
        state.view = view;
        // Creating the key also creates its parent, so TearDown has to know whether the parent was
        // there before.
        state.parentExisted = KeyExists(kParentPath, view);
        HKEY key = nullptr;
        state.keyExisted = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ | view, &key) == ERROR_SUCCESS;
        if (state.keyExisted) {
            for (DWORD index = 0;; ++index) {
                char name[256];
                // Goes in as the buffer size and comes back as the name's length without its null,
                // so it is set afresh for each value.
                DWORD nameLength = sizeof(name);
                DWORD type = 0;
                BYTE data[1024];
                DWORD dataLength = sizeof(data);
                if (::RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength) !=
                    ERROR_SUCCESS) {
                    break;
                }
                state.values.push_back({std::string(name, nameLength), type,
                                        std::vector<BYTE>(data, data + dataLength)});
            }
            ::RegCloseKey(key);
        }
        saved.push_back(state);
    }
    DeleteSettingsKey();
}

void RegistryTest::TearDown() {
    // Starting from no key keeps values the test added, or a DACL it set, out of the restored one.
    DeleteSettingsKey();
    for (const SavedView& state : saved) {
        if (state.keyExisted) {
            HKEY key = CreateSettingsKey(state.view);
            for (const SavedValue& value : state.values) {
                ::RegSetValueExA(key, value.name.c_str(), 0, value.type, value.data.data(),
                                 static_cast<DWORD>(value.data.size()));
            }
            ::RegCloseKey(key);
        } else if (!state.parentExisted) {
            // Works only after the child is gone, since RegDeleteKeyExA refuses a key that has
            // subkeys.
            DeleteKey(kParentPath, state.view);
        }
    }
}

void RegistryTest::SetDword(const std::string& name, DWORD value) { SetDwordInView(0, name, value); }

void RegistryTest::SetValue(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
    SetValueInView(0, name, type, data);
}

void RegistryTest::DeleteValue(const std::string& name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    ::RegDeleteValueA(key, name.c_str());
    ::RegCloseKey(key);
}

void RegistryTest::DeleteSettingsKey() {
    for (REGSAM view : kBothViews) DeleteKey(kKeyPath, view);
}

REGSAM RegistryTest::OwnView() { return sizeof(void*) == 4 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

REGSAM RegistryTest::OtherView() { return OwnView() == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

void RegistryTest::SetDwordInView(REGSAM view, const std::string& name, DWORD value) {
    // The DWORD's bytes in memory order are what REG_DWORD stores: 1 becomes 01 00 00 00.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&value);
    SetValueInView(view, name, REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof(value)));
}

void RegistryTest::MakeSettingsKeyReadOnly(REGSAM view) {
    ::RegCloseKey(CreateSettingsKey(view));
    // The P shuts out inherited entries, which could still allow writing. Values must be set
    // before this, because CreateSettingsKey asks for full access.
    SetKeyDacl(kKeyPath, view, "D:P(A;;KR;;;WD)");
}
