#include "tool/process_path_argument.h"

#include <winternl.h>

#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/allocation_failure.h"
#include "tests/support/files.h"
#include "tests/support/logger_test_access.h"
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

TEST_F(ProcessPathArgumentTest, ASecondRunInTheSameProcessLogsItsFailuresToo) {
    // Each run stops the writer at its end: the second run's first failure must start it again.
    char tool[] = "grant_system_access.exe";
    char first[] = "C:\\First";
    char second[] = "C:\\Second";
    char* firstRun[] = {tool, first};
    char* secondRun[] = {tool, second};

    fake.getResult = ERROR_ACCESS_DENIED;
    ProcessPathArguments(2, firstRun, FakeSecurity::Calls());
    EXPECT_EQ(2u, SplitLines(ReadWholeFile(logPath)).size()) << "the first run left its records unwritten";

    fake.getResult = ERROR_FILE_NOT_FOUND;
    ProcessPathArguments(2, secondRun, FakeSecurity::Calls());
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(logPath));
    ASSERT_EQ(4u, lines.size()) << "the second run's records did not reach the log:\n" << ReadWholeFile(logPath);
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(Prefix() + "GrantDirectoryAccessToLocalSystem Failed with error code 5")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[2],
                                 std::regex(Prefix() + "GrantDirectoryAccessToLocalSystem Failed with error code 2")))
        << lines[2];
}

TEST_F(ProcessPathArgumentTest, ANameTheCodePageHoldsOnlyAsALookAlikeIsRefusedWith123) {
    // The narrow argv as Windows makes it, with best fit, outside a UTF-8 code page; the wide
    // command line as the administrator typed it.
    if (::GetACP() == CP_UTF8) GTEST_SKIP() << "UTF-8 holds every name";
    char tool[] = "grant_system_access.exe";
    char lodz[] = "C:\\Lodz";  // from C:\Łodz
    char data[] = "C:\\Data";
    char tools[] = "C:\\tools";  // from a full-width t
    char empty[] = "";
    char joined[] = "C:\\A C:\\B";  // full-width quotes around two names, taken as quotes
    char* argv[] = {tool, lodz, data, tools, empty, joined, data};
    const wchar_t* line =
        L"grant_system_access.exe C:\\\u0141odz C:\\Data C:\\\uFF54ools \"\" \uFF02C:\\A C:\\B\uFF02 C:\\Data";

    ProcessPathArguments(7, argv, FakeSecurity::Calls(), line);

    // Only the names taken exactly reach the system; the empty one fails there as ever (87). Once
    // a look-alike quote has run two names together, the arguments no longer pair up: the rest
    // are refused too.
    EXPECT_EQ((std::vector<std::string>{"get", "setEntries", "setNamed", "free descriptor", "free new dacl"}),
              fake.calls);
    EXPECT_EQ("C:\\Data", fake.getPath);
    const std::vector<std::string> lines = LoggedLines();
    const char* const kCodes[] = {"123", "123", "87", "123", "123"};
    ASSERT_EQ(2 * std::size(kCodes), lines.size());
    for (size_t i = 0; i < std::size(kCodes); ++i) {
        EXPECT_TRUE(std::regex_match(lines[2 * i],
                                     std::regex(Prefix() + "GrantDirectoryAccessToLocalSystem Failed with error code " +
                                                kCodes[i])))
            << lines[2 * i];
        EXPECT_TRUE(std::regex_match(
            lines[2 * i + 1],
            std::regex(Prefix() + "GetLastError after call to GrantDirectoryAccessToLocalSystem is -?\\d+")))
            << lines[2 * i + 1];
    }
}

TEST_F(ProcessPathArgumentTest, ALineTheCodePageHoldsWholeIsTakenAsArgvHasIt) {
    // Nothing to compare: every argument of it was converted exactly, however the runtime split it.
    if (::GetACP() != 1252) GTEST_SKIP() << "the case is written for code page 1252, not " << ::GetACP();
    char tool[] = "grant_system_access.exe";
    char folder[] = "C:\\Caf\xE9";
    char* argv[] = {tool, folder};
    ProcessPathArguments(2, argv, FakeSecurity::Calls(), L"\"grant_system_access.exe\" \"C:\\Caf\u00E9\"");
    EXPECT_EQ("C:\\Caf\xE9", fake.getPath);
    EXPECT_FALSE(FileExists(logPath));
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

// Makes this process's loader record name its executable `path`, which GetModuleFileName then
// answers, and names it as before when dropped. Wine starts no program from a path of MAX_PATH
// units or more, so a program cannot be put there for real.
class ExecutableNamedAt {
public:
    explicit ExecutableNamedAt(const std::wstring& path) : name(path) {
        // The process's own block, as ntdll answers it to any caller that looks its function up.
        using QueryFunction = decltype(&::NtQueryInformationProcess);
        const QueryFunction query = reinterpret_cast<QueryFunction>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
        PROCESS_BASIC_INFORMATION basic = {};
        if (query == nullptr ||
            query(::GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), nullptr) != 0) {
            return;
        }
        LIST_ENTRY* first = basic.PebBaseAddress->Ldr->InMemoryOrderModuleList.Flink;
        entry = CONTAINING_RECORD(first, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        saved = entry->FullDllName;
        entry->FullDllName.Buffer = &name[0];
        entry->FullDllName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
        entry->FullDllName.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(wchar_t));
    }
    ~ExecutableNamedAt() {
        if (entry != nullptr) entry->FullDllName = saved;
    }
    ExecutableNamedAt(const ExecutableNamedAt&) = delete;
    ExecutableNamedAt& operator=(const ExecutableNamedAt&) = delete;

    // Whether the record is the executable's own: the first module loaded is the program.
    bool NamesTheExecutable() const { return entry != nullptr && entry->DllBase == ::GetModuleHandleW(nullptr); }

private:
    std::wstring name;
    LDR_DATA_TABLE_ENTRY* entry = nullptr;
    UNICODE_STRING saved;
};

// This process's executable path as GetModuleFileName answers it with room to spare.
std::wstring ExecutablePathWithRoom() {
    std::vector<wchar_t> buffer(4 * 1024);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::wstring(buffer.data(), length);
}

std::string Ascii(const std::wstring& text) {
    std::string narrow;
    for (wchar_t unit : text) narrow.push_back(static_cast<char>(unit));
    return narrow;
}

TEST_F(ProcessPathArgumentTest, TheLogIsNamedAfterTheWholeExecutablePathWhateverItsLength) {
    // GetModuleFileName fills a buffer of MAX_PATH units with a path of MAX_PATH units or more
    // and cuts a longer one there: either must lead to a larger buffer, never to a cut name.
    const struct {
        size_t units;  // of the executable's path
        const wchar_t* name;
    } kCases[] = {
        {259, L"tool.exe"},
        {260, L"tool.exe"},
        {261, L"tool.exe"},
        // Without an extension a name cut by one unit gives a log of another name.
        {259, L"tool"},
        {260, L"tool"},
        {261, L"tool"},
        // The larger buffer filled in its turn.
        {520, L"tool"},
        {521, L"tool"},
    };
    // Wine's narrow file calls take paths of at most this many characters (Windows takes longer
    // ones where long paths are on): a longer log is named, but not made, here.
    const size_t kLongestNarrowPath = MAX_PATH;
    ScratchFolder home;
    fake.getResult = ERROR_ACCESS_DENIED;
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
        const auto& c = kCases[i];
        const std::wstring name = c.name;
        SCOPED_TRACE(std::to_string(c.units) + " units, " + Ascii(name));
        const std::wstring parent = Widen(home.Path()) + L"\\" + std::to_wstring(i);
        ASSERT_TRUE(::CreateDirectoryW(parent.c_str(), nullptr));
        const std::wstring executable = MakeFolderOfLength(parent, c.units - 1 - name.size()) + L"\\" + name;
        ASSERT_EQ(c.units, executable.size());
        const std::string log = Ascii(executable.substr(0, executable.size() - name.size()) + L"tool.log");
        {
            ExecutableNamedAt named(executable);
            ASSERT_TRUE(named.NamesTheExecutable()) << "no loader record of the executable found";
            ASSERT_EQ(executable, ExecutablePathWithRoom()) << "the loader's record was not renamed";

            // Each case stands for a run of its own: a log that a case before could not open
            // switched logging off in the one process-wide logger.
            UtilsLib::LoggerTestAccess::LoadSettings(*UtilsLib::Logger::Instance());
            ProcessPathArgument("C:\\Data", FakeSecurity::Calls());
            StopFailureLog();  // the writer writes the records, if the log can be had
        }
        EXPECT_EQ(log,
                  UtilsLib::LogFileTestAccess::Path(UtilsLib::LoggerTestAccess::File(*UtilsLib::Logger::Instance())))
            << "the log is not named after the whole executable path";
        if (log.size() <= kLongestNarrowPath) {
            EXPECT_EQ(2u, SplitLines(ReadWholeFile(log)).size()) << "the records are not in the log beside it";
        }
    }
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
        {"C:\\dir.d/tool", "C:\\dir.d/tool.log"},
        // A leading dot starts the name, not an extension.
        {"C:\\Tools\\.name", "C:\\Tools\\.name.log"},
        {"C:\\Tools\\.name.exe", "C:\\Tools\\.name.log"},
        {"Z:/tmp/.name", "Z:/tmp/.name.log"},
        {".name", ".name.log"},
        {"C:\\dir.d\\.name", "C:\\dir.d\\.name.log"},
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
