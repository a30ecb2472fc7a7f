#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// A test that owns HKLM\Software\Tavrin\Ostrel: the key is removed before the test and put back
// as it was found afterwards, values and all.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static void SetDword(const std::string& name, DWORD value);
    static void SetValue(const std::string& name, DWORD type, const std::vector<BYTE>& data);
    static void DeleteValue(const std::string& name);
    static void DeleteSettingsKey();

private:
    struct SavedValue {
        std::string name;
        DWORD type;
        std::vector<BYTE> data;
    };
    bool parentExisted = false;
    bool keyExisted = false;
    std::vector<SavedValue> saved;
};
