// The tool run as a program of its own, as a user runs it.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/record_pattern.h"
#include "tests/support/registry_fixture.h"

namespace {

class ToolProcessTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        tool = SiblingProgram("grant_system_access.exe");
        logPath = SiblingProgram("grant_system_access.log");
        ::DeleteFileA(logPath.c_str());
    }
    void TearDown() override {
        ::DeleteFileA(logPath.c_str());
        RegistryTest::TearDown();
    }

    // Runs the tool and checks what it always does: exit code 0, nothing on the console.
    void RunTool(const std::vector<std::string>& arguments) {
        const ProcessResult result = RunProcess(tool, arguments);
        EXPECT_EQ(0u, result.exitCode);
        EXPECT_EQ("", result.output);
    }

    ScratchFolder folder;
    std::string tool;
    std::string logPath;
};

TEST_F(ToolProcessTest, AlwaysExitsZeroAndPrintsNothing) {
    WriteWholeFile(folder.File("file.txt"), "x");
    const std::string good = folder.Path();
    const std::string missing = folder.File("missing");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } kCases[] = {
        {"no arguments", {}},
        {"an existing folder", {good}},
        {"a missing path", {missing}},
        {"an empty argument", {""}},
        {"wildcards", {folder.File("*"), folder.File("?")}},
        {"a file", {folder.File("file.txt")}},
        {"a failure in the middle", {good, missing, good}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RunTool(c.arguments);
    }
    EXPECT_FALSE(FileExists(logPath)) << "logging is off unless switched on";
}

TEST_F(ToolProcessTest, WithLoggingOnEachFailureLandsInTheLogAsTwoLines) {
    SetDword("orvosvc_logging", 1);
    const std::string good = folder.Path();
    RunTool({good, folder.File("missing"), "", good});

    const std::vector<std::string> lines = SplitLines(ReadWholeFile(logPath));
    const std::string prefix = RecordPrefixPattern(1, 4);
    const std::string lastError = "GetLastError after call to GrantDirectoryAccessToLocalSystem is -?\\d+";
    const std::vector<std::string> expected = {
        prefix + "GrantDirectoryAccessToLocalSystem Failed with error code 2",
        prefix + lastError,
        prefix + "GrantDirectoryAccessToLocalSystem Failed with error code 87",
        prefix + lastError,
    };
    ASSERT_EQ(expected.size(), lines.size()) << ReadWholeFile(logPath);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    }

    // A second run appends.
    RunTool({""});
    EXPECT_EQ(6u, SplitLines(ReadWholeFile(logPath)).size());
}

TEST_F(ToolProcessTest, RecordsTurnedAwayByTheSwitchesMakeNoLog) {
    const struct {
        const char* name;
        const char* value;
        DWORD data;
    } kCases[] = {
        {"logging 0", "orvosvc_logging", 0},
        {"every level masked out", "orvosvc_logging_trace", 0},
        {"category 1 masked out", "orvosvc_logging_category", 0x1E},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeleteSettingsKey();
        SetDword("orvosvc_logging", 1);
        SetDword(c.value, c.data);
        RunTool({"", folder.File("missing")});
        EXPECT_FALSE(FileExists(logPath));
    }
}

TEST_F(ToolProcessTest, CopiesRunAtOnceLeaveEveryLineInTheOneLog) {
    SetDword("orvosvc_logging", 1);
    const unsigned kCopies = 4;
    const unsigned kFailuresEach = 1250;  // empty paths: each fails with 87 and logs two lines
    const std::vector<std::string> arguments(kFailuresEach, "");

    // The copies take turns with the log: while one holds it, the others keep their records.
    std::vector<HANDLE> copies;
    for (unsigned i = 0; i < kCopies; ++i) copies.push_back(StartProcess(tool, arguments));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(kCopies, copies.data(), TRUE, 120000));
    for (HANDLE copy : copies) {
        DWORD exitCode = 1;
        ::GetExitCodeProcess(copy, &exitCode);
        EXPECT_EQ(0u, exitCode);
        ::CloseHandle(copy);
    }

    // Each copy's records are all there, in pairs, in its own order.
    const std::regex record(RecordPrefixPattern(1, 4) + "(.*)");
    std::map<std::string, std::vector<std::string>> messagesByThread;
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(logPath));
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, record)) << line;
        messagesByThread[match[4]].push_back(match[5]);
    }
    EXPECT_EQ(kCopies * kFailuresEach * 2, lines.size());
    ASSERT_EQ(kCopies, messagesByThread.size());
    for (const auto& copy : messagesByThread) {
        SCOPED_TRACE(copy.first);
        ASSERT_EQ(kFailuresEach * 2, copy.second.size());
        for (size_t i = 0; i < copy.second.size(); i += 2) {
            EXPECT_EQ("GrantDirectoryAccessToLocalSystem Failed with error code 87", copy.second[i]);
            EXPECT_EQ(0u, copy.second[i + 1].find("GetLastError after call to GrantDirectoryAccessToLocalSystem is "));
        }
    }
}

TEST_F(ToolProcessTest, ReadsItsSwitchesReadOnlyFromTheRegistryViewOfItsOwnBitness) {
    // The product is 32-bit: on 64-bit Windows, and here under WoW64-style Wine, it opens the key
    // without a view flag and so reads the 32-bit view (Wow6432Node). A switch written only in the
    // other view leaves logging off.
    SetDwordInView(OtherView(), "orvosvc_logging", 1);
    RunTool({""});
    EXPECT_FALSE(FileExists(logPath)) << "read the other view";

    // The same switch in its own view turns logging on, also when the key lets nobody change it:
    // reading asks for no more than read access.
    SetDwordInView(OwnView(), "orvosvc_logging", 1);
    MakeSettingsKeyReadOnly(OwnView());
    RunTool({""});
    EXPECT_EQ(2u, SplitLines(ReadWholeFile(logPath)).size());
}

}  // namespace
