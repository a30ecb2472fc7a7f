// The tool run as a program of its own, as a user runs it.

#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/logger_test_access.h"
#include "tests/support/record_pattern.h"
#include "tests/support/registry_fixture.h"
#include "tests/tool/system_folder_twins.h"
#include "utilslib/logging/logger.h"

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
    void RunTool(const std::vector<std::string>& arguments) { ExpectSilentSuccess(RunProcess(tool, arguments)); }
    // The same, with names that this test program's code page may not hold.
    void RunTool(const std::wstring& program, const std::vector<std::wstring>& arguments) {
        ExpectSilentSuccess(RunProcess(program, arguments));
    }
    static void ExpectSilentSuccess(const ProcessResult& result) {
        EXPECT_EQ(0u, result.exitCode);
        EXPECT_EQ("", result.output);
    }

    // The tool's records in a log, each line one: the id of the thread that logged it and the
    // message without the prefix.
    struct Record {
        std::string threadId;
        std::string message;
    };
    static std::vector<Record> Records(const std::string& logText) {
        std::vector<Record> records;
        const std::regex shape(RecordPrefixPattern(1, 4) + "(.*)");
        for (const std::string& line : SplitLines(logText)) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
            records.push_back({match[4], match[5]});
        }
        return records;
    }
    static std::vector<std::string> Messages(const std::string& logText) {
        std::vector<std::string> messages;
        for (const Record& record : Records(logText)) messages.push_back(record.message);
        return messages;
    }

    ScratchFolder folder;
    std::string tool;
    std::string logPath;
};

// Folder names from several scripts, one of them outside the Basic Multilingual Plane.
const wchar_t* const kNames[] = {
    L"\u0434\u0430\u043D\u043D\u044B\u0435",              // Cyrillic
    L"\u6570\u636E",                                      // CJK
    L"\u03B4\u03B5\u03B4\u03BF\u03BC\u03AD\u03BD\u03B1",  // Greek
    L"Donn\u00E9es \u00E9t\u00E9",                        // Latin with accents
    L"\U0001F4C1 files",                                  // an emoji
};

const char kMissing2[] = "GrantDirectoryAccessToLocalSystem Failed with error code 2";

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

TEST_F(ToolProcessTest, CopiesRunAtOnceLeaveEveryLineWholeInTheOneLog) {
    SetDword("orvosvc_logging", 1);
    const unsigned kCopies = 4;
    const unsigned kFailuresEach = 2500;  // empty paths: each fails with 87 and logs two lines
    const std::vector<std::string> arguments(kFailuresEach, "");

    // The copies share the log, appending in turns.
    std::vector<HANDLE> copies;
    for (unsigned i = 0; i < kCopies; ++i) copies.push_back(StartProcess(tool, arguments));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(kCopies, copies.data(), TRUE, 120000));
    for (HANDLE copy : copies) {
        DWORD exitCode = 1;
        ::GetExitCodeProcess(copy, &exitCode);
        EXPECT_EQ(0u, exitCode);
        ::CloseHandle(copy);
    }

    // Each copy's records are all there, each line whole (every line is one record, nothing more,
    // nothing less), in pairs, in the copy's own order.
    const std::vector<Record> records = Records(ReadWholeFile(logPath));
    std::map<std::string, std::vector<std::string>> messagesByThread;
    for (const Record& record : records) messagesByThread[record.threadId].push_back(record.message);
    EXPECT_EQ(kCopies * kFailuresEach * 2, records.size());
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

TEST_F(ToolProcessTest, ACopyRunWhileAnotherWriterHoldsTheLogOpenFindsItsLinesThereOnItsExit) {
    SetDword("orvosvc_logging", 1);
    // One of our writers, in this process, with the log open for the whole run.
    UtilsLib::Logger holder;
    holder.SetLogFilePath(logPath);
    ASSERT_TRUE(UtilsLib::LoggerTestAccess::WriteRecord(holder, "the holder's line"));

    RunTool({""});

    EXPECT_TRUE(UtilsLib::LoggerTestAccess::LogFileOpen(holder)) << "the holder still holds it";
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(logPath));
    ASSERT_EQ(3u, lines.size()) << ReadWholeFile(logPath);
    EXPECT_EQ("the holder's line", lines[0]);
    const std::vector<std::string> messages = Messages(lines[1] + "\r\n" + lines[2] + "\r\n");
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ("GrantDirectoryAccessToLocalSystem Failed with error code 87", messages[0]);
    EXPECT_TRUE(UtilsLib::LoggerTestAccess::WriteRecord(holder, "and the holder's next")) << "the holder goes on";
}

TEST_F(ToolProcessTest, FoldersNamedInAnyScriptAreGranted) {
    SetDword("orvosvc_logging", 1);
    const std::wstring scratch = Widen(folder.Path()) + L"\\";
    std::vector<std::wstring> arguments;
    for (const wchar_t* name : kNames) {
        ASSERT_TRUE(::CreateDirectoryW((scratch + name).c_str(), nullptr));
        arguments.push_back(scratch + name);
    }
    arguments.push_back(scratch + kNames[0] + L" missing");

    RunTool(Widen(tool), arguments);

    // Only the missing folder fails, and as missing (2), not as a name mangled on the way (123).
    const std::vector<std::string> messages = Messages(ReadWholeFile(logPath));
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(kMissing2, messages[0]);
}

TEST_F(ToolProcessTest, WithoutTheUtf8CodePageANameOutsideTheSystemsIsRefusedNotTakenForALookAlike) {
    // Windows makes the narrow command line with best fit: a full-width "t" arrives as a plain one,
    // and "tools" is another folder, which must not be changed in its place.
    SetDword("orvosvc_logging", 1);
    const std::string program = SiblingProgram("grant_system_access_in_system_code_page.exe");
    const std::string log = SiblingProgram("grant_system_access_in_system_code_page.log");
    ::DeleteFileA(log.c_str());
    ASSERT_TRUE(::CreateDirectoryA(folder.File("tools").c_str(), nullptr));
    const std::wstring scratch = Widen(folder.Path()) + L"\\";

    RunTool(Widen(program), {scratch + L"\uFF54ools", scratch + L"tools", scratch + kNames[0]});

    const std::vector<std::string> messages = Messages(ReadWholeFile(log));
    ::DeleteFileA(log.c_str());
    const std::string kInvalidName = "GrantDirectoryAccessToLocalSystem Failed with error code 123";
    ASSERT_EQ(4u, messages.size()) << "the look-alike was granted, or the plain name refused";
    EXPECT_EQ(kInvalidName, messages[0]);
    EXPECT_EQ(kInvalidName, messages[2]) << "a name the code page lacks altogether fails as before";
}

TEST_F(ToolProcessTest, TheSystem32FolderNamedIsTheOneGrantedNotItsSysWow64Twin) {
    // The product is 32-bit: on 64-bit Windows, and here under WoW64-style Wine, the redirector
    // sends what it names in System32 to SysWOW64 unless the grant switches it off.
    if (!SystemFolderTwins::SystemHasSysWow64()) GTEST_SKIP() << "no SysWOW64: no redirector";
    SetDword("orvosvc_logging", 1);
    SystemFolderTwins onlyTheTwin(SystemFolderTwins::kInSysWow64);
    SystemFolderTwins onlyInSystem32(SystemFolderTwins::kInSystem32);

    // The records do not name the folder: one run each, and what each added to the log.
    const struct {
        const char* name;
        std::string path;
        size_t newRecords;
    } kRuns[] = {
        {"it exists in System32 alone", onlyInSystem32.InSystem32(), 0},
        // Not its SysWOW64 twin, which the redirector would have changed without a word.
        {"only the twin exists", onlyTheTwin.InSystem32(), 2},
        {"SysWOW64 by its own name", onlyTheTwin.InSysWow64(), 0},
    };
    size_t records = 0;
    for (const auto& run : kRuns) {
        SCOPED_TRACE(run.name);
        RunTool({run.path});
        const std::vector<std::string> messages = Messages(ReadWholeFile(logPath));
        ASSERT_EQ(records + run.newRecords, messages.size()) << ReadWholeFile(logPath);
        if (run.newRecords > 0) {
            EXPECT_EQ(kMissing2, messages[records]);
        }
        records = messages.size();
    }
}

TEST_F(ToolProcessTest, InAFolderNamedInAnyScriptTheToolLogsBesideItself) {
    SetDword("orvosvc_logging", 1);
    const std::wstring home = Widen(folder.Path()) + L"\\" + kNames[0] + kNames[4];
    ASSERT_TRUE(::CreateDirectoryW(home.c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW(Widen(tool).c_str(), (home + L"\\grant_system_access.exe").c_str(), TRUE));

    RunTool(home + L"\\grant_system_access.exe", {home + L"\\" + kNames[1]});

    const std::vector<std::string> messages = Messages(ReadWholeFile(home + L"\\grant_system_access.log"));
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(kMissing2, messages[0]);
}

// Bytes of a path in UTF-8, the tool's code page.
size_t Utf8Bytes(const std::wstring& path) {
    return static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0,
                                                     nullptr, nullptr));
}

TEST_F(ToolProcessTest, InAFolderWhosePathPasses259Or300BytesTheToolLogsBesideItself) {
    SetDword("orvosvc_logging", 1);
    // CJK names: three bytes each in UTF-8 and one UTF-16 unit, so that the path passes the bytes
    // while it stays shorter than MAX_PATH in characters. A narrow buffer of MAX_PATH bytes ends
    // in the middle of one of them for one of the three leads.
    const struct {
        size_t folderBytes;   // the folder's path passes this
        const wchar_t* lead;  // plain characters before the CJK ones
    } kFolders[] = {
        {259, L""},
        {259, L"a"},
        {259, L"ab"},
        {300, L""},
    };
    for (const auto& f : kFolders) {
        SCOPED_TRACE(std::to_string(f.folderBytes) + " bytes, lead of " + std::to_string(std::wcslen(f.lead)));
        std::wstring home = Widen(folder.Path()) + L"\\" + f.lead;
        while (Utf8Bytes(home) <= f.folderBytes) home += L"\u6570";
        ASSERT_TRUE(::CreateDirectoryW(home.c_str(), nullptr));
        ASSERT_LT(home.size(), static_cast<size_t>(MAX_PATH) - 30);
        const std::wstring program = home + L"\\grant_system_access.exe";
        ASSERT_TRUE(::CopyFileW(Widen(tool).c_str(), program.c_str(), TRUE));

        RunTool(program, {home + L"\\missing"});

        const std::vector<std::string> messages = Messages(ReadWholeFile(home + L"\\grant_system_access.log"));
        ASSERT_EQ(2u, messages.size());
        EXPECT_EQ(kMissing2, messages[0]);
    }
}

TEST_F(ToolProcessTest, CopiedToTheLongestPathAProgramStartsFromTheToolLogsBesideItself) {
    // 259 units and the terminator fill the MAX_PATH units the tool first reads its own path
    // into. Wine starts no program from a longer path: the logging tests rename the loader's
    // record for those.
    SetDword("orvosvc_logging", 1);
    const std::wstring name = L"grant_system_access.exe";
    const size_t kUnits = static_cast<size_t>(MAX_PATH) - 1;
    const std::wstring program = MakeFolderOfLength(Widen(folder.Path()), kUnits - 1 - name.size()) + L"\\" + name;
    ASSERT_EQ(kUnits, program.size());
    ASSERT_TRUE(::CopyFileW(Widen(tool).c_str(), program.c_str(), TRUE)) << ::GetLastError();

    RunTool(program, {Widen(folder.File("missing"))});

    const std::wstring log = program.substr(0, program.size() - 4) + L".log";
    const std::vector<std::string> messages = Messages(ReadWholeFile(log));
    ASSERT_EQ(2u, messages.size()) << "no log beside the tool";
    EXPECT_EQ(kMissing2, messages[0]);
}

TEST_F(ToolProcessTest, FolderPathsLongerThanMaxPathAreGranted) {
    SetDword("orvosvc_logging", 1);
    std::wstring path = Widen(folder.Path());
    for (wchar_t part : {L'a', L'b', L'c'}) {
        path += L"\\" + std::wstring(100, part);
        ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr));
    }
    ASSERT_GT(path.size(), static_cast<size_t>(MAX_PATH));

    RunTool(Widen(tool), {path, L"\\\\?\\" + path, path + L"\\missing"});

    const std::vector<std::string> messages = Messages(ReadWholeFile(logPath));
    ASSERT_EQ(2u, messages.size()) << "only the missing one fails";
    EXPECT_EQ(kMissing2, messages[0]);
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
