#include "tool/process_path_argument.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(Prefix() + "GrantDirectoryAccessToLocalSystem Failed with error code 1332")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(Prefix() + "GetLastError after call to GrantDirectoryAccessToLocalSystem is -?\\d+")))
        << lines[1];
}

TEST_F(ProcessPathArgumentTest, TheLastErrorIsReadAfterTheFirstRecord) {
    ProcessPathArgument("", FakeSecurity::Calls());  // builds the logger and starts its writer
    fake.getResult = ERROR_ACCESS_DENIED;
    fake.lastErrorToLeave = 1234;
    ProcessPathArgument("C:\\Data", FakeSecurity::Calls());

    const std::vector<std::string> lines = LoggedLines();
    ASSERT_EQ(4u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(Prefix() + "GrantDirectoryAccessToLocalSystem Failed with error code 87")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(Prefix() + "GrantDirectoryAccessToLocalSystem Failed with error code 5")));
    // Logging the first record leaves the thread's last-error code as the grant left it.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(Prefix() + "GetLastError after call to GrantDirectoryAccessToLocalSystem is 1234")))
        << lines[3];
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
        {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(c.log, LogPathForExecutable(c.executable));
    }
}

}  // namespace
