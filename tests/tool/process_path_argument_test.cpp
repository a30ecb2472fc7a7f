#include "tool/process_path_argument.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/allocation_failure.h"
#include "tests/support/files.h"
#include "tests/support/record_pattern.h"
#include "tests/support/registry_fixture.h"
#include "tests/tool/fake_security_calls.h"
#include "tool/failure_log.h"

namespace {

// A failed grant reaches the log beside this test program, through the logger's writer.
class ProcessPathArgumentTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SetDword("orvosvc_logging", 1);
        logPath = LogPathForExecutable(ModulePath());
        ::DeleteFileA(logPath.c_str());
        FakeSecurity::current = &fake;
    }
    void TearDown() override {
        StopFailureLog();
        ::DeleteFileA(logPath.c_str());
        FakeSecurity::current = nullptr;
        RegistryTest::TearDown();
    }

    std::vector<std::string> LoggedLines() {
        StopFailureLog();  // the writer writes everything queued before it ends
        return SplitLines(ReadWholeFile(logPath));
    }

    FakeSecurity fake;
    std::string logPath;
};

std::string Prefix() { return RecordPrefixPattern(1, 4); }

TEST_F(ProcessPathArgumentTest, AFailureIsLoggedAsTwoRecords) {
    fake.setEntriesResult = ERROR_NONE_MAPPED;
    ProcessPathArgument("C:\\Data", FakeSecurity::Calls());

    const std::vector<std::string> lines = LoggedLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(Prefix() +
                                                      "GrantDirectoryAccessToLocalSystem Failed with error code 1332")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(Prefix() + "GetLastError after call to GrantDirectoryAccessToLocalSystem is -?\\d+")))
        << lines[1];
}

TEST_F(ProcessPathArgumentTest, TheLastErrorIsReadAfterTheFirstRecord) {
    // The run's first failure builds the logger and starts its writer before its first record:
    // what that leaves in the thread's last-error code is what its second record carries.
    fake.getResult = ERROR_ACCESS_DENIED;
    fake.lastErrorToLeave = 1234;
    ProcessPathArgument("C:\\Data", FakeSecurity::Calls());
    // A later failure finds the logger built: logging its first record leaves the code as the
    // grant left it.
    fake.getResult = ERROR_FILE_NOT_FOUND;
    fake.lastErrorToLeave = 5678;
    ProcessPathArgument("C:\\Missing", FakeSecurity::Calls());

    const std::vector<std::string> lines = LoggedLines();
    ASSERT_EQ(4u, lines.size());
    const std::regex lastError(Prefix() + "GetLastError after call to GrantDirectoryAccessToLocalSystem is (-?\\d+)");
    std::smatch first;
    ASSERT_TRUE(std::regex_match(lines[1], first, lastError)) << lines[1];
    EXPECT_NE("1234", first[5].str()) << "read straight after the grant, not after the first record";
    EXPECT_TRUE(std::regex_match(lines[2],
                                 std::regex(Prefix() + "GrantDirectoryAccessToLocalSystem Failed with error code 2")));
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex(Prefix() + "GetLastError after call to GrantDirectoryAccessToLocalSystem is 5678")))
        << lines[3];
}

TEST_F(ProcessPathArgumentTest, MemoryRunningOutWithOneArgumentDoesNotStopTheNext) {
    char tool[] = "grant_system_access.exe";
    char first[] = "C:\\First";
    char second[] = "C:\\Second";  // short: reaching its grant takes no allocation
    char* argv[] = {tool, first, second};
    // Memory runs out at each allocation of the run in turn (building the logger, the records...),
    // until a run makes fewer.
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        fake = FakeSecurity();
        fake.getResult = ERROR_ACCESS_DENIED;
        fake.calls.reserve(8);  // the stand-in's own record of calls needs no memory then
        int failures = 0;
        {
            AllocationFailure::Scope scope;
            AllocationFailure::FailNthAllocationOnThisThread(n);
            ProcessPathArguments(3, argv, FakeSecurity::Calls());
            failures = AllocationFailure::FailedCount();
        }
        EXPECT_EQ((std::vector<std::string>{"get", "get"}), fake.calls);
        EXPECT_EQ("C:\\Second", fake.getPath) << "the second argument was not handled";
        if (failures == 0) break;
    }
}

TEST_F(ProcessPathArgumentTest, TheRunLeavesItsLogWrittenAndLetGoWithoutAStopOfTheCallers) {
    char tool[] = "grant_system_access.exe";
    char path[] = "C:\\Data";
    char* argv[] = {tool, path};
    fake.getResult = ERROR_ACCESS_DENIED;

    ProcessPathArguments(2, argv, FakeSecurity::Calls());

    // Nobody holds the log any more: it can be had without sharing.
    HANDLE alone = ::CreateFileA(logPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, alone) << "still held: " << ::GetLastError();
    if (alone != INVALID_HANDLE_VALUE) ::CloseHandle(alone);
    const std::string text = ReadWholeFile(logPath);
    EXPECT_EQ(2u, SplitLines(text).size()) << text;
}

TEST_F(ProcessPathArgumentTest, ASuccessLogsNothing) {
    ProcessPathArgument("C:\\Data", FakeSecurity::Calls());
    fake.getResult = ERROR_FILE_NOT_FOUND;
    ProcessPathArgument("C:\\Missing", FakeSecurity::Calls());
    fake.getResult = ERROR_SUCCESS;
    ProcessPathArgument("C:\\Data", FakeSecurity::Calls());

    const std::vector<std::string> lines = LoggedLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Failed with error code 2"));
}

TEST_F(ProcessPathArgumentTest, WithLoggingOffNoLogFileIsMade) {
    SetDword("orvosvc_logging", 0);
    ProcessPathArgument("", FakeSecurity::Calls());
    LoggedLines();
    EXPECT_FALSE(FileExists(logPath));
}

TEST(LogPathForExecutableTest, IsTheExecutablesPathWithALogExtension) {
    const struct {
        const char* executable;
        const char* log;
    } kCases[] = {
        {"C:\\Tools\\grant_system_access.exe", "C:\\Tools\\grant_system_access.log"},
        {"C:\\Tools\\grant_system_access", "C:\\Tools\\grant_system_access.log"},
        {"C:\\v1.2\\tool", "C:\\v1.2\\tool.log"},
        {"C:\\Tools\\tool.tar.exe", "C:\\Tools\\tool.tar.log"},
        {"tool.exe", "tool.log"},
        {"Z:/tmp/tool.exe", "Z:/tmp/tool.log"},
        {"Z:/v1.2/tool", "Z:/v1.2/tool.log"},
        {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(c.log, LogPathForExecutable(c.executable));
    }
}

TEST(PathInThisCodePageTest, IsThePathExactlyOrNothing) {
    // Test programs run without the tool's manifest, in the system's code page.
    if (::GetACP() != 1252) GTEST_SKIP() << "the cases are written for code page 1252, not " << ::GetACP();
    const struct {
        const char* name;
        std::wstring path;
        std::string narrow;
    } kCases[] = {
        {"plain", L"C:\\Tools\\tool.exe", "C:\\Tools\\tool.exe"},
        {"held by the code page", L"C:\\Caf\u00E9\\tool.exe", "C:\\Caf\xE9\\tool.exe"},
        {"not held by it", L"C:\\\u0434\u0430\u043D\u043D\u044B\u0435\\tool.exe", ""},
        // A best fit would give "C:\tools", another folder.
        {"held only as a best fit", L"C:\\\uFF54ools\\tool.exe", ""},
        {"empty", L"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.narrow, PathInThisCodePage(c.path));
    }
}

}  // namespace
