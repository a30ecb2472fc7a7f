#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// A test that owns HKLM\Software\Tavrin\Ostrel in both registry views: the key is removed from
// each before the test and put back as it was found afterwards, values and all.
//
// Without a view argument the helpers open the key as the code under test does, with no view
// flag: a 32-bit test program reaches the 32-bit view, a 64-bit one the 64-bit view.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static void SetDword(const std::string& name, DWORD value);
    static void SetValue(const std::string& name, DWORD type, const std::vector<BYTE>& data);
    static void DeleteValue(const std::string& name);
    // Removes the key from both views.
    static void DeleteSettingsKey();

    // The view that this program, and a tool of the same build, reads without a view flag
    // (KEY_WOW64_32KEY in a 32-bit program), and the other one.
    static REGSAM OwnView();
    static REGSAM OtherView();
    static void SetDwordInView(REGSAM view, const std::string& name, DWORD value);
    // Lets everyone read the key in the given view and nobody change it.
    static void MakeSettingsKeyReadOnly(REGSAM view);

private:
    struct SavedValue {
        std::string name;
        DWORD type;
        std::vector<BYTE> data;
    };
    struct SavedView {
        REGSAM view = 0;
        bool parentExisted = false;
        bool keyExisted = false;
        std::vector<SavedValue> values;
    };
    std::vector<SavedView> saved;
};
