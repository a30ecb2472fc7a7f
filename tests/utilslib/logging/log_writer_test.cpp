#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/allocation_failure.h"
#include "tests/support/child_process.h"
#include "tests/utilslib/logging/writer_test_support.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/settings/live_reg_settings.h"

using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

using LogWriterTest = WriterTest;

// Strips the record prefix: what the caller logged.
std::vector<std::string> Messages(const std::string& fileText) {
    std::vector<std::string> messages;
    for (const std::string& line : SplitLines(fileText)) {
        const size_t start = line.find("), ");
        messages.push_back(start == std::string::npos ? line : line.substr(start + 3));
    }
    return messages;
}

TEST_F(LogWriterTest, AppendsRecordsInOrderAfterWhatTheFileHeld) {
    WriteWholeFile(logPath, "old line\r\n");
    logger->Log(1, 4, "first %d", 1);
    logger->Log(2, 1, "second");
    logger->Log(16, 2, "third");

    ASSERT_TRUE(logger->Start());
    StopWriter();

    const std::string text = ReadWholeFile(logPath);
    EXPECT_EQ((std::vector<std::string>{"old line", "first 1", "second", "third"}), Messages(text));
    EXPECT_EQ("\r\n", text.substr(text.size() - 2));
    EXPECT_EQ(text.size(), LoggerTestAccess::LogFileSize(*logger)) << "counted from the size the file had when opened";
    EXPECT_FALSE(LoggerTestAccess::LogFileOpen(*logger)) << "a stopped writer lets the file go";
}

Logger* lateRecordLogger = nullptr;

// Writes for real, but first queues one more record, while the batch is being written.
BOOL WINAPI WriteFileQueueingARecord(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    if (lateRecordLogger != nullptr) lateRecordLogger->Log(1, 4, "late");
    lateRecordLogger = nullptr;
    return ::WriteFile(file, data, length, written, overlapped);
}

TEST_F(LogWriterTest, ARecordQueuedDuringABatchWaitsForTheNextPass) {
    lateRecordLogger = logger.get();
    LoggerTestAccess::SetWriteFile(*logger, &WriteFileQueueingARecord);
    logger->Log(1, 4, "a");
    logger->Log(1, 4, "b");

    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();  // the first pass has written its batch and pauses
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Messages(ReadWholeFile(logPath)));

    StopWriter();
    EXPECT_EQ((std::vector<std::string>{"a", "b", "late"}), Messages(ReadWholeFile(logPath)));
}

TEST_F(LogWriterTest, EachPassReloadsTheSwitchesAndPausesThreeTimesWithATouchEach) {
    ULONGLONG before = ::GetTickCount64();
    ASSERT_TRUE(logger->Start());
    const DWORD writer = LoggerTestAccess::WriterThreadId(*logger);
    for (int sleep = 1; sleep <= 3; ++sleep) {
        SCOPED_TRACE(sleep);
        if (sleep > 1) {
            before = ::GetTickCount64();
            clock->WakeOne();
        }
        clock->AwaitSleep();
        const std::vector<UtilsLib::ThreadActivityEntry> entries =
            UtilsLib::ThreadActivityRegistry::Instance()->Snapshot();
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(writer, entries[0].threadId);
        EXPECT_GE(entries[0].lastActiveTick, before);  // touched just before this sleep
        if (sleep == 2) {
            // Logging switched off in the middle of the pause...
            SetDword("orvosvc_logging", 0);
            UtilsLib::LiveRegSettings::Instance()->Refresh();
        }
        EXPECT_TRUE(LoggerTestAccess::Enabled(*logger)) << "...takes effect only with the next pass";
    }
    clock->WakeOne();
    clock->AwaitSleep();  // the second pass's first sleep
    EXPECT_FALSE(LoggerTestAccess::Enabled(*logger));
    EXPECT_EQ(4, clock->sleeps);
    EXPECT_EQ(0, clock->otherSleeps) << "every pause is 100 ms";
    EXPECT_FALSE(FileExists(logPath)) << "an empty queue opens no file";
}

TEST_F(LogWriterTest, AnEmptyRecordIsWrittenAsALineEnd) {
    LoggerTestAccess::WriteRecord(*logger, "");
    LoggerTestAccess::WriteRecord(*logger, "x");
    EXPECT_EQ("\r\nx\r\n", ReadWholeFile(logPath));
}

TEST_F(LogWriterTest, AFailedOpenSwitchesLoggingOffUntilTheNextLoad) {
    const struct {
        const char* name;
        std::string path;
    } kCases[] = {
        {"missing folder", folder.File("missing\\test.log")},
        {"empty path", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        clock->Hold();
        Logger caseLogger;
        caseLogger.SetLogFilePath(c.path);
        caseLogger.Log(1, 4, "dropped");
        caseLogger.Log(1, 4, "dropped too");

        ASSERT_TRUE(caseLogger.Start());
        clock->AwaitSleep();
        EXPECT_FALSE(LoggerTestAccess::Enabled(caseLogger));
        EXPECT_FALSE(LoggerTestAccess::LogFileOpen(caseLogger));
        caseLogger.Log(1, 4, "turned away while logging is off");
        EXPECT_TRUE(LoggerTestAccess::Records(caseLogger).empty());

        for (int sleep = 0; sleep < 3; ++sleep) {
            clock->WakeOne();
            clock->AwaitSleep();
        }
        EXPECT_TRUE(LoggerTestAccess::Enabled(caseLogger)) << "the next pass loads the switches again";
        clock->WakeAll();
        caseLogger.Stop();
    }
    EXPECT_FALSE(FileExists(folder.File("missing")));
}

TEST_F(LogWriterTest, MasksOfZeroDropRecordsWithoutOpeningTheFile) {
    const char* const kSilencers[] = {"orvosvc_logging_trace", "orvosvc_logging_category"};
    for (const char* silencer : kSilencers) {
        SCOPED_TRACE(silencer);
        SetDword(silencer, 0);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        LoggerTestAccess::SetFilter(caseLogger, true, 31, 7);  // queued before the writer's load
        caseLogger.Log(1, 4, "dropped at the writer");

        ASSERT_TRUE(caseLogger.Start());
        clock->WakeAll();
        caseLogger.Stop();
        clock->Hold();

        EXPECT_TRUE(LoggerTestAccess::Records(caseLogger).empty());
        EXPECT_FALSE(FileExists(logPath));
        DeleteValue(silencer);
    }
}

TEST_F(LogWriterTest, WhileOpenTheFileCanBeReadButNotWrittenOrDeleted) {
    logger->Log(1, 4, "held");
    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();

    // A log viewer: reading, sharing read and write.
    HANDLE reader = ::CreateFileA(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, reader);
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);

    HANDLE writer = ::CreateFileA(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

    EXPECT_FALSE(::DeleteFileA(logPath.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
}

TEST_F(LogWriterTest, StopWritesEverythingQueuedWithoutPausingAgain) {
    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();  // an empty first pass, paused
    const int kRecords = 100;
    for (int i = 0; i < kRecords; ++i) logger->Log(1, 4, "record %d", i);
    LoggerTestAccess::RequestStop(*logger);
    const int sleepsBeforeStop = clock->sleeps;

    StopWriter();

    std::vector<std::string> expected;
    for (int i = 0; i < kRecords; ++i) expected.push_back("record " + std::to_string(i));
    EXPECT_EQ(expected, Messages(ReadWholeFile(logPath)));
    EXPECT_EQ(sleepsBeforeStop, clock->sleeps) << "a pass begun with the stop flag set does not pause";
    EXPECT_TRUE(LoggerTestAccess::Records(*logger).empty());
}

TEST_F(LogWriterTest, RunningOutOfMemoryLosesNoRecordAndWritesNoneTwice) {
    clock->WakeAll();
    // Records of growing lengths, so that the writer's line buffer grows along the batch.
    const std::vector<std::string> kMessages = {"one", std::string(300, '2'), std::string(3000, '3'), "four"};
    // Memory runs out at each allocation the writer makes, in turn, until a run makes fewer.
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        const std::string path = folder.File("oom" + std::to_string(n) + ".log");
        Logger caseLogger;
        caseLogger.SetLogFilePath(path);
        for (const std::string& message : kMessages) caseLogger.Log(1, 4, "%s", message.c_str());

        int failures = 0;
        {
            AllocationFailure::Scope scope;
            AllocationFailure::FailNthAllocationOffThisThread(n);
            ASSERT_TRUE(caseLogger.Start());
            caseLogger.Stop();
            failures = AllocationFailure::FailedCount();
        }
        EXPECT_EQ(kMessages, Messages(ReadWholeFile(path)));
        if (failures == 0) break;
    }
}

TEST_F(LogWriterTest, AStopAfterAPassCutShortWritesEverythingQueuedBeforeIt) {
    logger->Log(1, 4, "short");
    logger->Log(1, 4, "%s", std::string(1000, 'L').c_str());
    logger->Log(1, 4, "after the long one");
    {
        AllocationFailure::Scope scope;
        // The writer's line buffer cannot grow for the long record: the pass ends there.
        AllocationFailure::FailAllocationsOfAtLeast(600);
        ASSERT_TRUE(logger->Start());
        clock->AwaitSleep();
        EXPECT_EQ(1, AllocationFailure::FailedCount());
    }
    // Queued while the writer recovers, and the stop asked for before its next pass.
    logger->Log(1, 4, "queued before the stop");
    LoggerTestAccess::RequestStop(*logger);
    StopWriter();

    EXPECT_EQ((std::vector<std::string>{"short", std::string(1000, 'L'), "after the long one", "queued before the stop"}),
              Messages(ReadWholeFile(logPath)));
}

bool failNextWrite = false;

BOOL WINAPI WriteFileFailingWhenAsked(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    if (failNextWrite) {
        failNextWrite = false;
        *written = 0;
        ::SetLastError(ERROR_NETNAME_DELETED);  // a share that went away
        return FALSE;
    }
    return ::WriteFile(file, data, length, written, overlapped);
}

TEST_F(LogWriterTest, AFailedWriteClosesTheFileAndTheNextRecordReopensAndMeasuresIt) {
    LoggerTestAccess::SetWriteFile(*logger, &WriteFileFailingWhenAsked);
    LoggerTestAccess::WriteRecord(*logger, "before");
    failNextWrite = true;
    LoggerTestAccess::WriteRecord(*logger, "lost with the write");
    EXPECT_FALSE(LoggerTestAccess::LogFileOpen(*logger));

    // Meanwhile the file grows by other means; the reopen counts from what it holds then.
    HANDLE other = ::CreateFileA(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    DWORD written = 0;
    ::WriteFile(other, "grown\r\n", 7, &written, nullptr);
    ::CloseHandle(other);

    LoggerTestAccess::WriteRecord(*logger, "after");
    EXPECT_TRUE(LoggerTestAccess::LogFileOpen(*logger));
    EXPECT_EQ("before\r\ngrown\r\nafter\r\n", ReadWholeFile(logPath));
    EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(*logger));
}

// Another writer of the same log, in the way another copy of the program holds it: reading and
// writing, sharing read only.
HANDLE HoldLikeAnotherWriter(const std::string& path) {
    return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(LogWriterTest, WhileAnotherProcessHoldsTheLogTheNewestRecordsWaitAndLoggingStaysOn) {
    HANDLE holder = HoldLikeAnotherWriter(logPath);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    const int kRecords = 10005;
    for (int i = 0; i < kRecords; ++i) logger->Log(1, 4, "record %d", i);

    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();  // the first pass found the file held
    EXPECT_TRUE(LoggerTestAccess::Enabled(*logger)) << "logging stays on";
    logger->Log(1, 4, "while held");
    EXPECT_EQ(1u, LoggerTestAccess::Records(*logger).size()) << "still queued";

    ::CloseHandle(holder);
    StopWriter();

    // The kept records are bounded: the five oldest went.
    std::vector<std::string> expected;
    for (int i = 5; i < kRecords; ++i) expected.push_back("record " + std::to_string(i));
    expected.push_back("while held");
    EXPECT_EQ(expected, Messages(ReadWholeFile(logPath)));
}

TEST_F(LogWriterTest, AStopWaitsUpToFiveSecondsForAHeldLogThenGivesUp) {
    HANDLE holder = HoldLikeAnotherWriter(logPath);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    logger->Log(1, 4, "never written");
    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();
    const int sleepsBeforeStop = clock->sleeps;

    LoggerTestAccess::RequestStop(*logger);  // seen as soon as the pause ends
    StopWriter();  // returns: the writer gave up

    EXPECT_EQ(50, clock->sleeps - sleepsBeforeStop) << "fifty pauses of 100 ms";
    EXPECT_EQ(0, FileSize(logPath));
    ::CloseHandle(holder);
}

using WriterAtExitTest = LoggingOnTest;

TEST_F(WriterAtExitTest, AProgramReturningWithTheWriterRunningExitsWithItsCodeAndItsRecordsWritten) {
    const std::optional<DWORD> exitCode = RunProcessWithin(SiblingProgram("writer_exit_child.exe"), {logPath}, 60000);

    ASSERT_TRUE(exitCode.has_value()) << "the child hung at exit and was ended after 60 s";
    EXPECT_NE(3u, *exitCode) << "exit work registered before the writer started found it still running: "
                                "the exit did not stop the writer first";
    EXPECT_EQ(7u, *exitCode);
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.push_back("record " + std::to_string(i));
    EXPECT_EQ(expected, Messages(ReadWholeFile(logPath)));
}

}  // namespace
