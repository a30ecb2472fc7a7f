/*
 * Checks how much of a log path is a root that cannot be created, and that the missing folders
 * between that root and the file name are made on disk. The root test is pure string work on a
 * table of path forms. The folder tests call MakeLogFolders inside a scratch folder, compare the
 * Win32 error code it returns, and then look at the disk to see what was made or left alone. The
 * last test releases several threads at once on one path, so that they compete to create the same
 * folders.
 */
#include "utilslib/logging/log_folders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"

using UtilsLib::FolderRootLength;
using UtilsLib::MakeLogFolders;

namespace {

// INVALID_FILE_ATTRIBUTES has all its bits set, the directory bit too, so a missing path would
// pass as a folder without the first comparison.
bool IsFolder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TEST(FolderRootLengthTest, LeavesOutWhatNamesNoFolderToMake) {
    const struct {
        const char* path;
        const char* root;
    } kCases[] = {
        {"C:\\ProgramData\\MyTool\\mytool.log", "C:\\"},
        {"c:/ProgramData/mytool.log", "c:/"},
        {"C:mytool.log", "C:"},
        {"\\ProgramData\\mytool.log", "\\"},
        {"logs\\mytool.log", ""},
        {"mytool.log", ""},
        {"", ""},
        {"\\\\server\\share\\logs\\mytool.log", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"//server/share/logs/mytool.log", "//server/share/"},
        {"\\\\?\\C:\\logs\\mytool.log", "\\\\?\\C:\\"},
        {"\\\\?\\UNC\\server\\share\\logs\\mytool.log", "\\\\?\\UNC\\server\\share\\"},
        {"\\\\?\\unc\\server\\share\\logs\\mytool.log", "\\\\?\\unc\\server\\share\\"},
        {"\\\\.\\UNC\\server\\share\\mytool.log", "\\\\.\\UNC\\server\\share\\"},
        {"\\\\?\\UNCLE\\logs\\mytool.log", "\\\\?\\UNCLE\\"},
        {"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-000000000000}\\logs\\mytool.log",
         "\\\\?\\Volume{0b1c2d3e-0000-0000-0000-000000000000}\\"},
        {"\\\\.\\C:\\logs\\mytool.log", "\\\\.\\C:\\"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        // Only the length is compared; the root is spelled out in the table so that a row can be
        // read. "C:\ProgramData\MyTool\mytool.log" expects 3, "C:mytool.log" expects 2.
        EXPECT_EQ(std::string(c.root).size(), FolderRootLength(c.path));
    }
}

class LogFoldersTest : public ::testing::Test {
protected:
    // The framework builds a new fixture for each test, so folders made by one test are not there
    // for the next.
    ScratchFolder scratch;
};

TEST_F(LogFoldersTest, MakesEveryMissingFolderOnTheWay) {
    const struct {
        const char* name;
        std::string file;
        // Folders that must exist after the call, whether this row or an earlier one made them.
        std::vector<std::string> made;
    } kCases[] = {
        {"two folders deep", scratch.File("new\\deeper\\my.log"), {scratch.File("new"), scratch.File("new\\deeper")}},
        {"under one that exists", scratch.File("new\\other\\my.log"), {scratch.File("new\\other")}},
        {"forward separators and a doubled one",
         scratch.Path() + "/slashes//inner/my.log",
         {scratch.File("slashes"), scratch.File("slashes\\inner")}},
        {"a long path's prefix",
         "\\\\?\\" + scratch.File("long\\inner\\my.log"),
         {scratch.File("long"), scratch.File("long\\inner")}},
        {"\"..\" needs no folder of its own", scratch.File("never\\..\\dotted\\my.log"), {scratch.File("dotted")}},
        {"no folder to make", scratch.File("my.log"), {}},
    };
    // The rows share one scratch folder and their order matters: "under one that exists" relies on
    // "new" from the first row.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), MakeLogFolders(c.file));
        for (const std::string& folder : c.made) EXPECT_TRUE(IsFolder(folder)) << folder;
    }
    EXPECT_FALSE(IsFolder(scratch.File("never"))) << "a folder that \"..\" leaves was made";
    EXPECT_FALSE(FileExists(scratch.File("new\\deeper\\my.log"))) << "the file itself is the open's to make";
}

TEST_F(LogFoldersTest, AFolderThatCannotBeMadeAnswersItsErrorCode) {
    WriteWholeFile(scratch.File("file"), "in the way");
    const struct {
        const char* name;
        std::string path;
        DWORD error;
    } kCases[] = {
        {"a file where a folder should be", scratch.File("file\\my.log"), ERROR_ALREADY_EXISTS},
        {"a file further up", scratch.File("file\\deeper\\my.log"), ERROR_ALREADY_EXISTS},
        {"a name no folder may have", scratch.File("bad<name\\my.log"), ERROR_INVALID_NAME},
        {"after folders it made", scratch.File("made\\bad*name\\my.log"), ERROR_INVALID_NAME},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // In the last row "made" can be created and "bad*name" cannot, so the answer expected is
        // the error of the folder that failed.
        EXPECT_EQ(c.error, MakeLogFolders(c.path));
    }
    EXPECT_EQ("in the way", ReadWholeFile(scratch.File("file")));
}

// Processes that start logging to one new folder at once each make it, or find it made.
struct Racer {
    HANDLE start;
    std::string file;
    // Written by the racer's thread and read by the test only after the wait for the threads has
    // succeeded.
    DWORD answer;
};

DWORD WINAPI Race(LPVOID parameter) {
    Racer& racer = *static_cast<Racer*>(parameter);
    ::WaitForSingleObject(racer.start, INFINITE);
    racer.answer = MakeLogFolders(racer.file);
    return 0;
}

TEST_F(LogFoldersTest, FoldersMadeByAnotherAtTheSameTimeCountAsMade) {
    // Manual reset, initially unset: one SetEvent lets all six threads go, where an auto-reset
    // event would release a single one.
    HANDLE start = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, start);
    const std::string file = scratch.File("a\\b\\c\\d\\e\\my.log");
    // The starting answer differs from ERROR_SUCCESS, so a thread that stored no result fails the
    // check. The vector has its full size here because the threads keep pointers to its elements.
    std::vector<Racer> racers(6, Racer{start, file, 0xFFFFFFFF});
    std::vector<HANDLE> threads;
    for (Racer& racer : racers) {
        HANDLE thread = ::CreateThread(nullptr, 0, &Race, &racer, 0, nullptr);
        ASSERT_NE(nullptr, thread);
        threads.push_back(thread);
    }
    ::SetEvent(start);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 30000));
    for (HANDLE thread : threads) ::CloseHandle(thread);
    ::CloseHandle(start);
    for (const Racer& racer : racers) EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), racer.answer);
    EXPECT_TRUE(IsFolder(scratch.File("a\\b\\c\\d\\e")));
}

}  // namespace
