/*
 * Builds folders of the same name under the Windows directory, with marker files that show which
 * one a path really reaches. The constructor derives three paths from one fresh name and makes the
 * folders asked for; the destructor clears both places. Both work through Sysnative when
 * redirected, so System32 is not swapped for its twin.
 */
#include "tests/tool/system_folder_twins.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"

const char SystemFolderTwins::kMarkerFile[] = "marker.txt";

namespace {

std::string WindowsFolder() {
    char folder[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryA(folder, MAX_PATH);
    return std::string(folder, length);
}

// ASSERT returns from this helper alone: after a failed creation the constructor still carries on.
void MakeFolderWithMarker(const std::string& folder, const std::string& marker) {
    ASSERT_TRUE(::CreateDirectoryA(folder.c_str(), nullptr)) << folder << ": " << ::GetLastError();
    WriteWholeFile(folder + "\\" + SystemFolderTwins::kMarkerFile, marker);
}

// The marker goes first, since RemoveDirectory takes only an empty folder.
void RemoveFolderWithMarker(const std::string& folder) {
    ::DeleteFileA((folder + "\\" + SystemFolderTwins::kMarkerFile).c_str());
    ::RemoveDirectoryA(folder.c_str());
}

}  // namespace

SystemFolderTwins::SystemFolderTwins(Where where) {
    static LONG counter = 0;
    // Unique across processes and objects: process 1234 gets grant_test_1234_1, then
    // grant_test_1234_2.
    const std::string name = "grant_test_" + std::to_string(::GetCurrentProcessId()) + "_" +
                             std::to_string(::InterlockedIncrement(&counter));
    const std::string windows = WindowsFolder();
    system32Path = windows + "\\System32\\" + name;
    sysWow64Path = windows + "\\SysWOW64\\" + name;
    // Sysnative names the real System32 to a 32-bit program under WOW64, and to nobody else.
    realSystem32Path = (ThisProgramIsRedirected() ? windows + "\\Sysnative\\" : windows + "\\System32\\") + name;
    // kInBoth is 3, so it passes both bit tests.
    if (where & kInSystem32) MakeFolderWithMarker(realSystem32Path, "System32");
    if (where & kInSysWow64) MakeFolderWithMarker(sysWow64Path, "SysWOW64");
}

SystemFolderTwins::~SystemFolderTwins() {
    // A folder never made just fails to delete, which is ignored.
    RemoveFolderWithMarker(realSystem32Path);
    RemoveFolderWithMarker(sysWow64Path);
}

bool SystemFolderTwins::SystemHasSysWow64() {
    const DWORD attributes = ::GetFileAttributesA((WindowsFolder() + "\\SysWOW64").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool SystemFolderTwins::ThisProgramIsRedirected() {
    BOOL wow64 = FALSE;
    // A failed query counts as not redirected.
    return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

std::string SystemFolderTwins::MarkerSeenAt(const std::string& folder) {
    return ReadWholeFile(folder + "\\" + kMarkerFile);  // "" when there is none
}
