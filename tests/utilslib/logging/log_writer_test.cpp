#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/allocation_failure.h"
#include "tests/support/child_process.h"
#include "tests/support/record_pattern.h"
#include "tests/utilslib/logging/writer_test_support.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/settings/live_reg_settings.h"

using UtilsLib::LogFileCalls;
using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

using LogWriterTest = WriterTest;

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
BOOL WINAPI WriteFileQueueingARecord(HANDLE file, LPCVOID data, DWORD length, LPDWORD written,
                                     LPOVERLAPPED overlapped) {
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
    EXPECT_EQ("", ReadWholeFile(logPath))
        << "the start opens the log while logging is on; an empty queue writes nothing";
}

std::vector<std::string> writesSeen;

// Writes for real, and remembers every write.
BOOL WINAPI WriteFileCounting(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    writesSeen.emplace_back(static_cast<const char*>(data), length);
    return ::WriteFile(file, data, length, written, overlapped);
}

TEST_F(LogWriterTest, APassOfManyRecordsReachesTheFileAsAFewWritesOfWholeLines) {
    writesSeen.clear();
    LoggerTestAccess::SetWriteFile(*logger, &WriteFileCounting);
    const int kRecords = 20000;  // a few of the queue's blocks
    size_t lineBytes = 0;
    for (int i = 0; i < kRecords; ++i)
        logger->Log(1, 4, "record %d %s", i, std::string(static_cast<size_t>(i % 200), 'x').c_str());
    for (const std::string& record : LoggerTestAccess::Records(*logger)) lineBytes += record.size() + 2;

    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();  // the pass is written, and within it

    const std::string text = ReadWholeFile(logPath);
    std::string expected;
    for (int i = 0; i < kRecords; ++i)
        expected += "record " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 200), 'x') + "\n";
    std::string messages;
    for (const std::string& message : Messages(text)) messages += message + "\n";
    EXPECT_EQ(expected, messages);
    ASSERT_EQ(lineBytes, text.size());
    // Byte for byte what was written, a run of lines at a time, each write ending with a whole line.
    std::string concatenated;
    for (size_t index = 0; index < writesSeen.size(); ++index) {
        SCOPED_TRACE("write " + std::to_string(index));
        const std::string& write = writesSeen[index];
        EXPECT_LE(write.size(), 64u * 1024);
        EXPECT_TRUE(write.size() >= 2 && write.compare(write.size() - 2, 2, "\r\n") == 0) << "ends with a torn line";
        concatenated += write;
    }
    EXPECT_EQ(text, concatenated);
    // A write carries up to 64 KiB; a run ends early only when the next line (at most 4 KiB) does
    // not fit, or with one of the queue's blocks (each close to 1 MiB).
    EXPECT_LE(writesSeen.size(), lineBytes / (60 * 1024) + lineBytes / (1000 * 1024) + 1)
        << "writes for " << kRecords << " lines";
}

TEST_F(LogWriterTest, AProducerWhoseRecordFindsNoMemoryLosesThatRecordOnly) {
    logger->Log(1, 4, "before");
    {
        AllocationFailure::Scope scope;
        // No block of the queue's size can be had: a record that needs a new one is refused.
        AllocationFailure::FailAllocationsOfAtLeast(512 * 1024);
        const std::string fills(4000, 'f');
        bool refused = false;
        for (int i = 0; i < 1000 && !refused; ++i) {
            try {
                logger->Log(1, 4, "%s", fills.c_str());
            } catch (const std::bad_alloc&) {
                refused = true;
            }
        }
        ASSERT_TRUE(refused) << "the queue's first block never filled";
    }
    const size_t queued = LoggerTestAccess::Records(*logger).size();
    logger->Log(1, 4, "after");

    ASSERT_TRUE(logger->Start());
    StopWriter();

    const std::vector<std::string> messages = Messages(ReadWholeFile(logPath));
    ASSERT_EQ(queued + 1, messages.size());
    EXPECT_EQ("before", messages.front());
    EXPECT_EQ("after", messages.back());
}

// What the process has committed of its own, in bytes.
SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
    return counters.PagefileUsage;
}

TEST_F(LogWriterTest, TheMemoryABurstTookReturnsToWithinOneBlockOnceItIsWritten) {
    const SIZE_T kBlock = 1024 * 1024;
    const struct {
        const char* name;
        bool trickle;  // a record each pass after the burst: it fits a block the queue holds
    } kCases[] = {
        {"nothing logged after the burst", false},
        {"a record logged every pass after the burst", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(std::string(c.trickle ? "trickle" : "quiet") + ".log");
        clock->Hold();
        Logger caseLogger;
        caseLogger.SetLogFilePath(path);
        caseLogger.Log(1, 4, "warm up");
        // Measured while the writer pauses: its thread and what it keeps are there throughout.
        ASSERT_TRUE(caseLogger.Start());
        clock->AwaitSleep();
        const SIZE_T before = PrivateBytes();
        for (int i = 0; i < 200000; ++i) caseLogger.Log(1, 4, "burst record %d with some text to carry", i);
        const SIZE_T during = PrivateBytes();
        EXPECT_GT(during, before + 10 * kBlock) << "the burst waits in memory";

        // The pass that writes the burst keeps its blocks for the producers; the pass after the
        // next one frees those the producers left alone.
        int trickled = 0;
        for (int sleep = 0; sleep < 3 * 3; ++sleep) {
            if (c.trickle && sleep % 3 == 0) caseLogger.Log(1, 4, "trickle %d", trickled++);
            clock->WakeOne();
            clock->AwaitSleep();
        }
        // Within one block of where it started (a trickle keeps one in use beside the spare),
        // and a little for the heap's own bookkeeping.
        const SIZE_T after = PrivateBytes();
        EXPECT_LE(after, before + kBlock + kBlock / 4) << "before " << before << ", during " << during;
        // The block kept takes the next record, even while no fresh one can be had.
        {
            AllocationFailure::Scope scope;
            AllocationFailure::FailAllocationsOfAtLeast(512 * 1024);
            EXPECT_NO_THROW(caseLogger.Log(1, 4, "into the block kept")) << "no block was kept for the producers";
            EXPECT_EQ(0, AllocationFailure::FailedCount());
        }
        clock->WakeAll();
        caseLogger.Stop();
        EXPECT_EQ(static_cast<size_t>(200002 + trickled), Messages(ReadWholeFile(path)).size());
    }
}

TEST_F(LogWriterTest, AnEmptyRecordIsWrittenAsALineEnd) {
    LoggerTestAccess::WriteRecord(*logger, "");
    LoggerTestAccess::WriteRecord(*logger, "x");
    EXPECT_EQ("\r\nx\r\n", ReadWholeFile(logPath));
}

TEST_F(LogWriterTest, AFailedOpenSwitchesLoggingOffUntilTheNextLoad) {
    WriteWholeFile(folder.File("file"), "in the way");
    const struct {
        const char* name;
        std::string path;
    } kCases[] = {
        {"a folder that cannot be made", folder.File("file\\test.log")},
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
    EXPECT_EQ("in the way", ReadWholeFile(folder.File("file")));
}

// Logs from a few threads at once.
struct Producer {
    Logger* logger;
    int number;
    static DWORD WINAPI Run(LPVOID parameter) {
        const Producer& producer = *static_cast<Producer*>(parameter);
        for (int i = 0; i < 1000; ++i) producer.logger->Log(1, 4, "producer %d record %d", producer.number, i);
        return 0;
    }
};

TEST_F(LogWriterTest, ALogInFoldersThatDoNotExistIsWrittenThereWithLoggingOnInCodeAlone) {
    DeleteSettingsKey();  // a fresh machine: no key at all
    const std::string deepLog = folder.File("new\\deeper\\test.log");
    Logger caseLogger;
    caseLogger.SetLogFilePath(deepLog);
    caseLogger.SetLoggingEnabled(true);
    EXPECT_EQ(0ul, caseLogger.LogFileError()) << "before any try";

    ASSERT_TRUE(caseLogger.Start());
    // Opened by the start itself, with logging on in code: its folders are made before any record.
    EXPECT_TRUE(FileExists(deepLog)) << "the start did not open the log";
    EXPECT_EQ(0ul, caseLogger.LogFileError());
    std::vector<Producer> producers;
    for (int number = 0; number < 4; ++number) producers.push_back({&caseLogger, number});
    std::vector<HANDLE> threads;
    for (Producer& producer : producers)
        threads.push_back(::CreateThread(nullptr, 0, &Producer::Run, &producer, 0, nullptr));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(4, threads.data(), TRUE, 60000));
    for (HANDLE thread : threads) ::CloseHandle(thread);
    clock->WakeAll();
    caseLogger.Stop();

    EXPECT_EQ(0ul, caseLogger.LogFileError());
    std::vector<std::string> messages = Messages(ReadWholeFile(deepLog));
    std::vector<std::string> expected;
    for (int number = 0; number < 4; ++number) {
        for (int i = 0; i < 1000; ++i)
            expected.push_back("producer " + std::to_string(number) + " record " + std::to_string(i));
    }
    std::sort(messages.begin(), messages.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, messages);
}

TEST_F(LogWriterTest, ALogThatCannotBeHadTellsTheProgramTheSystemsErrorCodeUntilItCanBe) {
    WriteWholeFile(folder.File("file"), "in the way");
    ASSERT_TRUE(::CreateDirectoryA(folder.File("folder").c_str(), nullptr));
    const struct {
        const char* name;
        std::string path;
        DWORD error;
    } kCases[] = {
        {"a file where a folder should be", folder.File("file\\deeper\\test.log"), ERROR_ALREADY_EXISTS},
        {"a folder name no folder may have", folder.File("bad<name\\test.log"), ERROR_INVALID_NAME},
        {"a log name that is a folder", folder.File("folder"), ERROR_ACCESS_DENIED},
        {"no name", "", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        clock->Hold();
        Logger caseLogger;
        caseLogger.SetLogFilePath(c.path);
        caseLogger.Log(1, 4, "dropped");
        ASSERT_TRUE(caseLogger.Start());
        clock->WakeAll();
        caseLogger.Stop();
        EXPECT_EQ(static_cast<unsigned long>(c.error), caseLogger.LogFileError());
    }

    // Once the file in the way is gone, the next try makes the folders, and the answer is 0.
    clock->Hold();
    Logger retrying;
    retrying.SetLogFilePath(folder.File("file\\deeper\\test.log"));
    retrying.Log(1, 4, "dropped");
    ASSERT_TRUE(retrying.Start());
    // Known from the start's own open, before the writer's first pass.
    EXPECT_EQ(static_cast<unsigned long>(ERROR_ALREADY_EXISTS), retrying.LogFileError()) << "after the start";
    clock->AwaitSleep();
    EXPECT_EQ(static_cast<unsigned long>(ERROR_ALREADY_EXISTS), retrying.LogFileError());
    ASSERT_TRUE(::DeleteFileA(folder.File("file").c_str()));
    RunPasses(1);  // logging is on again
    retrying.Log(1, 4, "written");
    clock->WakeAll();
    retrying.Stop();
    EXPECT_EQ(0ul, retrying.LogFileError());
    EXPECT_EQ(std::vector<std::string>{"written"}, Messages(ReadWholeFile(folder.File("file\\deeper\\test.log"))));
}

TEST_F(LogWriterTest, SwitchesSetInCodeHoldThroughTheWritersReloads) {
    // On in code, off in the registry: the writer's passes keep it on.
    SetDword("orvosvc_logging", 0);
    Logger on;
    on.SetLogFilePath(logPath);
    on.SetLoggingEnabled(true);
    on.Log(1, 4, "before the start");
    ASSERT_TRUE(on.Start());
    EXPECT_TRUE(FileExists(logPath)) << "the start did not open the log that code switched on";
    RunPasses(1);
    on.Log(1, 4, "after a pass");
    clock->WakeAll();
    on.Stop();
    EXPECT_EQ((std::vector<std::string>{"before the start", "after a pass"}), Messages(ReadWholeFile(logPath)));

    // Off in code once the writer runs, on in the registry: nothing more is written. The start
    // opened the log, while the registry had logging on.
    ::DeleteFileA(logPath.c_str());
    clock->Hold();
    SetDword("orvosvc_logging", 1);
    Logger off;
    off.SetLogFilePath(logPath);
    ASSERT_TRUE(off.Start());
    clock->AwaitSleep();
    off.SetLoggingEnabled(false);
    off.Log(1, 4, "turned away");
    RunPasses(1);
    off.Log(1, 4, "turned away after a pass");
    EXPECT_TRUE(LoggerTestAccess::Records(off).empty());
    clock->WakeAll();
    off.Stop();
    EXPECT_EQ("", ReadWholeFile(logPath));

    // Off in code before the start, on in the registry: the start opens no log either.
    ::DeleteFileA(logPath.c_str());
    clock->Hold();
    Logger offFirst;
    offFirst.SetLogFilePath(logPath);
    offFirst.SetLoggingEnabled(false);
    ASSERT_TRUE(offFirst.Start());
    clock->AwaitSleep();
    offFirst.Log(1, 4, "turned away");
    clock->WakeAll();
    offFirst.Stop();
    EXPECT_FALSE(FileExists(logPath)) << "the start opened a log that code had switched off";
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

TEST_F(LogWriterTest, WhileOpenTheFileCanBeReadAndWrittenByOthersButNotDeleted) {
    logger->Log(1, 4, "held");
    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();

    const struct {
        const char* name;
        DWORD access;
        DWORD share;
        bool opens;
    } kOthers[] = {
        {"a log viewer, sharing read and write", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"another of our writers", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"a writer that does not share writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, false},
        {"a reader that does not share writing", GENERIC_READ, FILE_SHARE_READ, false},
    };
    for (const auto& other : kOthers) {
        SCOPED_TRACE(other.name);
        HANDLE file = ::CreateFileA(logPath.c_str(), other.access, other.share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = ::GetLastError();
        EXPECT_EQ(other.opens, file != INVALID_HANDLE_VALUE) << "error " << error;
        if (!other.opens) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), error);
        }
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }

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
    // Records of several lengths, the longest close to the longest a record may be.
    const std::vector<std::string> kMessages = {"one", std::string(300, '2'), std::string(3000, '3'), "four"};
    // Memory runs out at each allocation the writer makes, in turn, until a run makes fewer.
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        const std::string path = folder.File("oom" + std::to_string(n) + ".log");
        Logger caseLogger;
        caseLogger.SetLogFilePath(path);
        for (const std::string& message : kMessages) caseLogger.Log(1, 4, "%s", message.c_str());

        const int failures = RunWriterFailingNthAllocation(caseLogger, n);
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
        // The writer's first allocation (a setting's name, as it reloads the switches) fails: the
        // pass ends there, before anything is written.
        AllocationFailure::FailNthAllocationOffThisThread(1);
        ASSERT_TRUE(logger->Start());
        clock->AwaitSleep();
        EXPECT_EQ(1, AllocationFailure::FailedCount());
    }
    // Queued while the writer recovers, and the stop asked for before its next pass.
    logger->Log(1, 4, "queued before the stop");
    LoggerTestAccess::RequestStop(*logger);
    StopWriter();

    EXPECT_EQ((std::vector<std::string>{"short", std::string(1000, 'L'), "after the long one",
                                        "queued before the stop"}),
              Messages(ReadWholeFile(logPath)));
}

TEST_F(LogWriterTest, AStopReturnsWhileEveryAllocationOfTheWriterFails) {
    for (int i = 0; i < 100; ++i) logger->Log(1, 4, "record %d", i);
    AllocationFailure::Scope scope;
    AllocationFailure::FailAllAllocationsOffThisThread();
    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();  // a pass failed, and the writer pauses to let the process recover
    EXPECT_GE(AllocationFailure::FailedCount(), 1);

    // Stopped from a thread of its own, so that a stop that never returns fails the test.
    struct Stopper {
        SteppedTimeService* clock;
        Logger* writer;
        static DWORD WINAPI Run(LPVOID parameter) {
            Stopper* self = static_cast<Stopper*>(parameter);
            self->clock->WakeAll();
            self->writer->Stop();
            return 0;
        }
    } stopper{clock.get(), logger.get()};
    HANDLE thread = ::CreateThread(nullptr, 0, &Stopper::Run, &stopper, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    if (::WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "Stop() did not return within 60 s while every allocation of the writer failed";
        std::fflush(stdout);
        ::TerminateProcess(::GetCurrentProcess(), 1);
    }
    ::CloseHandle(thread);
    EXPECT_FALSE(LoggerTestAccess::WriterStarted(*logger));
}

// Where a line ends in a run of lines: the offset just past its "\r\n".
DWORD EndOfLine(const char* data, DWORD length, int line) {
    DWORD at = 0;
    for (int ended = 0; at + 1 < length; ++at) {
        if (data[at] == '\r' && data[at + 1] == '\n' && ++ended == line) return at + 2;
    }
    return length;
}

// After `writesBeforeFault` writes, `faultyWrites` writes in a row go wrong: the first lands in
// part, those after it not at all.
struct WriteFault {
    int writesBeforeFault = -1;  // -1: no fault
    int faultyWrites = 0;
    DWORD (*landing)(const char* data, DWORD length) = nullptr;  // how many bytes of a faulty write land
    BOOL answer = FALSE;                                         // what a faulty write reports
    std::string faultedWrite;                                    // the first faulty write's data
} writeFault;

BOOL WINAPI WriteFileWithFault(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    if (writeFault.writesBeforeFault != 0 || writeFault.faultyWrites == 0) {
        if (writeFault.writesBeforeFault > 0) --writeFault.writesBeforeFault;
        return ::WriteFile(file, data, length, written, overlapped);
    }
    // Only the first faulty write lands in part; those after it land nothing.
    const bool first = writeFault.faultedWrite.empty();
    const char* bytes = static_cast<const char*>(data);
    if (first) writeFault.faultedWrite.assign(bytes, length);
    --writeFault.faultyWrites;
    ::WriteFile(file, data, first ? writeFault.landing(bytes, length) : 0, written, overlapped);
    ::SetLastError(ERROR_DISK_FULL);
    return writeFault.answer;
}

// The writer's next write lands in half and fails; the line-end writes after it fail too, until
// `faultyWrites` writes in all have failed.
void TearTheNextWrite(Logger& writer, int faultyWrites) {
    LoggerTestAccess::SetWriteFile(writer, &WriteFileWithFault);
    writeFault = WriteFault();
    writeFault.writesBeforeFault = 0;
    writeFault.faultyWrites = faultyWrites;
    writeFault.landing = [](const char*, DWORD n) { return n / 2; };
}

TEST_F(LogWriterTest, AWriteThatFailsOrFallsShortAnywhereInARunKeepsEveryRecordWholeAndOnce) {
    using Landing = DWORD (*)(const char* data, DWORD length);
    const struct {
        const char* name;
        Landing landing;
        BOOL answer;
        int faultyWrites;  // 2: the line end after the fragment cannot be written at once either
    } kFaults[] = {
        {"fails, nothing written", [](const char*, DWORD) { return DWORD{0}; }, FALSE, 1},
        {"fails after one byte", [](const char*, DWORD) { return DWORD{1}; }, FALSE, 1},
        {"fails at the end of the first line", [](const char* d, DWORD n) { return EndOfLine(d, n, 1); }, FALSE, 1},
        {"fails one byte into the second line", [](const char* d, DWORD n) { return EndOfLine(d, n, 1) + 1; }, FALSE,
         1},
        {"fails half way", [](const char*, DWORD n) { return n / 2; }, FALSE, 1},
        {"fails one byte short", [](const char*, DWORD n) { return n - 1; }, FALSE, 1},
        {"reports success, half written", [](const char*, DWORD n) { return n / 2; }, TRUE, 1},
        {"reports success, two lines written", [](const char* d, DWORD n) { return EndOfLine(d, n, 2); }, TRUE, 1},
        {"reports success, one byte short", [](const char*, DWORD n) { return n - 1; }, TRUE, 1},
        {"fails half way, and so does the line end", [](const char*, DWORD n) { return n / 2; }, FALSE, 2},
    };
    int caseNumber = 0;
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        const std::string path = folder.File("fault" + std::to_string(++caseNumber) + ".log");
        clock->Hold();
        Logger caseLogger;
        caseLogger.SetLogFilePath(path);
        LoggerTestAccess::SetWriteFile(caseLogger, &WriteFileWithFault);
        writeFault = WriteFault();
        writeFault.writesBeforeFault = 0;  // the pass's one write of its run goes wrong
        writeFault.faultyWrites = fault.faultyWrites;
        writeFault.landing = fault.landing;
        writeFault.answer = fault.answer;
        caseLogger.Log(1, 4, "first");
        caseLogger.Log(1, 4, "the second record");
        caseLogger.Log(1, 4, "third");

        ASSERT_TRUE(caseLogger.Start());
        clock->AwaitSleep();  // the first pass ended at the fault
        const std::string faulted = writeFault.faultedWrite;
        ASSERT_EQ(3u, SplitLines(faulted).size()) << "the three lines go to the file in one write";
        const DWORD landed = fault.landing(faulted.data(), static_cast<DWORD>(faulted.size()));
        // The part that landed is ended at once where it can be; nothing is glued to it.
        const bool torn = landed > 0 && (landed < 2 || faulted.compare(landed - 2, 2, "\r\n") != 0);
        const std::string fragment = faulted.substr(0, landed) + (torn ? "\r\n" : "");
        EXPECT_EQ(fragment, ReadWholeFile(path));
        if (fault.faultyWrites == 1) {
            EXPECT_FALSE(LoggerTestAccess::LogFileOpen(caseLogger)) << "the handle gone bad is closed";
        } else {
            // The line end that failed at once landed as the turn ended: the handle it went
            // through is kept.
            EXPECT_TRUE(LoggerTestAccess::LogFileOpen(caseLogger));
        }
        EXPECT_TRUE(LoggerTestAccess::Enabled(caseLogger));
        clock->WakeAll();
        caseLogger.Stop();

        // After the reopen, every line that did not land whole is written whole, once, in order.
        std::string rest;
        size_t lineStart = 0;
        for (const std::string& line : SplitLines(faulted)) {
            if (lineStart + line.size() + 2 > landed) rest += line + "\r\n";
            lineStart += line.size() + 2;
        }
        EXPECT_EQ(fragment + rest, ReadWholeFile(path));
        EXPECT_EQ(0, writeFault.faultyWrites);
    }
}

TEST_F(LogWriterTest, AReopenAfterAFailedWriteMeasuresWhatTheFileHoldsThen) {
    LoggerTestAccess::SetWriteFile(*logger, &WriteFileWithFault);
    writeFault = WriteFault();
    LoggerTestAccess::WriteRecord(*logger, "before");
    writeFault.faultyWrites = 1;
    writeFault.writesBeforeFault = 0;
    writeFault.landing = [](const char*, DWORD) { return DWORD{0}; };
    EXPECT_FALSE(LoggerTestAccess::WriteRecord(*logger, "kept for the reopen"));
    EXPECT_FALSE(LoggerTestAccess::LogFileOpen(*logger));

    // Meanwhile the file grows by other means; the reopen counts from what it holds then.
    HANDLE other = ::CreateFileA(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    DWORD written = 0;
    ::WriteFile(other, "grown\r\n", 7, &written, nullptr);
    ::CloseHandle(other);

    EXPECT_TRUE(LoggerTestAccess::WriteRecord(*logger, "kept for the reopen"));
    EXPECT_TRUE(LoggerTestAccess::LogFileOpen(*logger));
    EXPECT_EQ("before\r\ngrown\r\nkept for the reopen\r\n", ReadWholeFile(logPath));
    EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(*logger));
}

TEST_F(LogWriterTest, TwoWritersOfOneLogAppendInTurnsEachAtTheEndAsTheOtherLeftIt) {
    Logger other;
    other.SetLogFilePath(logPath);
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(*logger, "first of one"));
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(other, "first of the other"));
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(*logger, "second of one"));
    EXPECT_EQ("first of one\r\nfirst of the other\r\nsecond of one\r\n", ReadWholeFile(logPath));
    EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(*logger));

    // While the other has its turn, this one writes nothing and keeps its record.
    ASSERT_TRUE(LoggerTestAccess::File(other).TakeTurn());
    EXPECT_FALSE(LoggerTestAccess::WriteRecord(*logger, "waits for its turn"));
    EXPECT_TRUE(LoggerTestAccess::Enabled(*logger)) << "logging stays on";
    EXPECT_EQ(std::string::npos, ReadWholeFile(logPath).find("waits")) << "written out of turn";
    LoggerTestAccess::File(other).EndTurn();
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(*logger, "waits for its turn"));
    EXPECT_EQ("first of one\r\nfirst of the other\r\nsecond of one\r\nwaits for its turn\r\n", ReadWholeFile(logPath));
}

TEST_F(LogWriterTest, AWriterThatFindsTheTurnTakenTriesAgainWithinThePass) {
    Logger other;
    other.SetLogFilePath(logPath);
    ASSERT_TRUE(LoggerTestAccess::WriteRecord(other, "the other writer's"));
    ASSERT_TRUE(LoggerTestAccess::File(other).TakeTurn());
    logger->Log(1, 4, "waits for the turn");

    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();
    EXPECT_EQ(1, clock->otherSleeps) << "the first sleep is not a short wait for the turn";
    EXPECT_EQ((std::vector<std::string>{"the other writer's"}), Messages(ReadWholeFile(logPath)))
        << "written out of turn";

    LoggerTestAccess::File(other).EndTurn();
    clock->WakeOne();
    clock->AwaitSleep();  // the pause at the end of the same pass
    EXPECT_EQ((std::vector<std::string>{"the other writer's", "waits for the turn"}), Messages(ReadWholeFile(logPath)))
        << "not written within the pass once the turn was let go";
    EXPECT_EQ(1, clock->otherSleeps);
    EXPECT_EQ(2, clock->sleeps);
}

// Another writer of the same log, on the test's thread, that holds the turn and writes a line of
// its own now and then.
class TurnHolder {
public:
    explicit TurnHolder(const std::string& path) {
        writer.SetLogFilePath(path);
        EXPECT_TRUE(LoggerTestAccess::WriteRecord(writer, "the other writer's"));
        Take();
    }
    void Take() { EXPECT_TRUE(LoggerTestAccess::File(writer).TakeTurn()) << "the turn is not free"; }
    void LetGo() { LoggerTestAccess::File(writer).EndTurn(); }
    // Progress: one line more in the file.
    void WriteALine() {
        static const char kLine[] = "the holder's batch goes on\r\n";
        UtilsLib::LogFile& file = LoggerTestAccess::File(writer);
        EXPECT_TRUE(file.AppendLine(kLine, sizeof(kLine) - 1) && file.Flush());
        (void)file.TakeWrittenLineBytes();
    }

private:
    Logger writer;
};

// Readies a case's own logger of `path`, whose turn another writer holds: the stepped clock holds
// its pauses, lets its short waits for the turn pass at once, and is the time it reads.
void ReadyToWaitForTheTurn(Logger& logger, SteppedTimeService& clock, const std::string& path) {
    clock.Hold();
    clock.passShortSleeps = true;
    logger.SetLogFilePath(path);
    LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.tickCount = &SteppedTicks;
    LoggerTestAccess::SetFileCalls(logger, calls);
}

std::vector<std::string> NumberedMessages(const char* name, int first, int end) {
    std::vector<std::string> messages;
    for (int i = first; i < end; ++i) messages.push_back(name + std::string(" ") + std::to_string(i));
    return messages;
}

TEST_F(LogWriterTest, RecordsWaitingForTheTurnAreBoundedOnlyOnceItsHolderMadeNoProgressForAMinute) {
    // A pass without the turn waits 300 ms for it and pauses 300 ms: 100 passes are a minute, as
    // the writer's own sleeps count it.
    const int kRecords = 10005;
    const struct {
        const char* name;
        int passesHeld;
        bool holderWrites;  // a line between each two passes of the waiting writer
        int firstWritten;   // the oldest record that reaches the file
    } kCases[] = {
        {"a long batch: two minutes, the file growing", 200, true, 0},
        {"no progress for 54 s", 90, false, 0},
        {"no progress for 66 s: the newest 10 000 waited", 110, false, 5},
    };
    int caseNumber = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File("turn" + std::to_string(++caseNumber) + ".log");
        TurnHolder holder(path);
        Logger caseLogger;
        ReadyToWaitForTheTurn(caseLogger, *clock, path);
        for (int i = 0; i < kRecords; ++i) caseLogger.Log(1, 4, "record %d", i);

        ASSERT_TRUE(caseLogger.Start());
        clock->AwaitSleep();  // the first pass waited for the turn in vain, and pauses
        for (int pass = 1; pass < c.passesHeld; ++pass) {
            if (c.holderWrites) holder.WriteALine();
            RunPasses(1);
        }
        holder.LetGo();
        clock->WakeAll();
        caseLogger.Stop();

        std::vector<std::string> written = Messages(ReadWholeFile(path));
        written.erase(std::remove(written.begin(), written.end(), "the holder's batch goes on"), written.end());
        std::vector<std::string> expected = {"the other writer's"};
        for (const std::string& message : NumberedMessages("record", c.firstWritten, kRecords)) {
            expected.push_back(message);
        }
        EXPECT_EQ(expected, written);
    }
}

TEST_F(LogWriterTest, TheTimeWithoutTheTurnStartsAfreshAfterAPassThatHadIt) {
    // 50 s without the turn, a pass that has it, 50 s more: no minute without progress.
    const struct {
        const char* name;
        bool writeFails;  // in the pass that has the turn
    } kCases[] = {
        {"a written pass", false},
        {"a pass whose write fails", true},
    };
    int caseNumber = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File("afresh" + std::to_string(++caseNumber) + ".log");
        TurnHolder holder(path);
        Logger caseLogger;
        ReadyToWaitForTheTurn(caseLogger, *clock, path);
        LoggerTestAccess::SetWriteFile(caseLogger, &WriteFileWithFault);
        writeFault = WriteFault();
        for (int i = 0; i < 100; ++i) caseLogger.Log(1, 4, "first %d", i);

        ASSERT_TRUE(caseLogger.Start());
        clock->AwaitSleep();
        RunPasses(83);
        holder.LetGo();
        if (c.writeFails) {
            writeFault.writesBeforeFault = 0;
            writeFault.faultyWrites = 1;
            writeFault.landing = [](const char*, DWORD) { return DWORD{0}; };
        }
        RunPasses(1);
        holder.Take();
        for (int i = 0; i < 10005; ++i) caseLogger.Log(1, 4, "second %d", i);
        RunPasses(84);
        holder.LetGo();
        clock->WakeAll();
        caseLogger.Stop();

        std::vector<std::string> expected = {"the other writer's"};
        for (const std::string& message : NumberedMessages("first", 0, 100)) expected.push_back(message);
        for (const std::string& message : NumberedMessages("second", 0, 10005)) expected.push_back(message);
        EXPECT_EQ(expected, Messages(ReadWholeFile(path)));
    }
}

// The time a writer driven on the test's thread reads: set by the test.
ULONGLONG ticksNow = 0;
ULONGLONG WINAPI TicksNow() { return ticksNow; }

// Sets the log's size from outside, as the turn's holder changes it: a cut makes it shorter, its
// lines longer. A writer waiting for the turn measures nothing but the file's end.
void SetLogSize(const std::string& path, LONGLONG size) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << ::GetLastError();
    LARGE_INTEGER end;
    end.QuadPart = size;
    EXPECT_TRUE(::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file)) << ::GetLastError();
    ::CloseHandle(file);
}

TEST(TurnWaitTest, AMinuteWithoutProgressCountsToTheMillisecondFromTheLastTimeTheFileGrewOrShrank) {
    // A writer's passes, each after the one before, while another writer holds the turn: when
    // the pass runs, the file's size then, and the records still held after it.
    const size_t kRecords = 10005;
    const size_t kBounded = 10000;  // the newest kept once the holder counts as stalled
    const LONGLONG kStart = 64 * 1024;
    const LONGLONG kCut = 16 * 1024;
    struct Pass {
        ULONGLONG atMs;
        LONGLONG size;
        size_t held;
    };
    const struct {
        const char* name;
        std::vector<Pass> passes;
    } kCases[] = {
        {"no change for 59 999 ms, then for 60 000 ms",
         {{0, kStart, kRecords}, {59999, kStart, kRecords}, {60000, kStart, kBounded}}},
        {"the holder cuts the file, then writes for over a minute",
         {{0, kStart, kRecords},
          {30000, kCut, kRecords},
          {60000, kCut + 100, kRecords},
          {90000, kCut + 200, kRecords},
          {120000, kCut + 300, kRecords}}},
        {"the minute counts from the cut",
         {{0, kStart, kRecords}, {30000, kCut, kRecords}, {89999, kCut, kRecords}, {90000, kCut, kBounded}}},
    };
    int caseNumber = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string path = folder.File("wait" + std::to_string(++caseNumber) + ".log");
        WriteWholeFile(path, std::string(static_cast<size_t>(kStart), 'h'));
        UtilsLib::LogFile holder;
        holder.SetPath(path);
        ASSERT_EQ(UtilsLib::LogFile::OpenResult::kOpened, holder.Open());
        ASSERT_TRUE(holder.TakeTurn());

        UtilsLib::LogWriter writer;
        writer.SetPath(path);
        LogFileCalls calls = UtilsLib::SystemLogFileCalls();
        calls.tickCount = &TicksNow;
        LoggerTestAccess::SetFileCalls(writer, calls);
        UtilsLib::RecordQueue queue;
        for (size_t i = 0; i < kRecords; ++i) {
            const std::string record = "record " + std::to_string(i);
            queue.Push(record.data(), record.size());
        }
        const UtilsLib::RecordQueue::Spares unneeded = writer.TakeFrom(queue);

        const ULONGLONG kBaseMs = 1000000;
        for (const Pass& pass : c.passes) {
            SetLogSize(path, pass.size);
            ticksNow = kBaseMs + pass.atMs;
            EXPECT_EQ(UtilsLib::LogWriter::Outcome::kKept, writer.Write(0, false)) << "at " << pass.atMs << " ms";
            EXPECT_EQ(pass.held, LoggerTestAccess::HeldRecords(writer))
                << "records held after the pass at " << pass.atMs << " ms, the file at " << pass.size << " bytes";
        }
        holder.Close();
        (void)writer.Close();
    }
}

int opens = 0;

HANDLE WINAPI CreateFileCounting(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile) {
    ++opens;
    return ::CreateFileA(name, access, share, security, disposition, flags, templateFile);
}

TEST_F(LogWriterTest, ALogThatCannotBeOpenedCostsOneOpenAPassWhateverTheBatchHolds) {
    const std::string someoneElses = folder.File("settings.ini");
    WriteWholeFile(someoneElses, "[settings]\r\n");
    const std::string linked = folder.File("linked.log");
    ASSERT_TRUE(::CreateHardLinkA(linked.c_str(), someoneElses.c_str(), nullptr)) << ::GetLastError();
    WriteWholeFile(folder.File("file"), "in the way");
    const struct {
        const char* name;
        std::string path;
    } kCases[] = {
        {"refused: a hard link", linked},
        {"cannot be opened: a folder that cannot be made", folder.File("file\\test.log")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        clock->Hold();
        Logger caseLogger;
        caseLogger.SetLogFilePath(c.path);
        LogFileCalls calls = UtilsLib::SystemLogFileCalls();
        calls.createFile = &CreateFileCounting;
        LoggerTestAccess::SetFileCalls(caseLogger, calls);
        opens = 0;
        for (int i = 0; i < 1000; ++i) caseLogger.Log(1, 4, "record %d", i);

        ASSERT_TRUE(caseLogger.Start());
        EXPECT_EQ(1, opens) << "the start opens the log while logging is on";
        clock->AwaitSleep();
        EXPECT_EQ(2, opens) << "one more for a batch of 1000 records";
        EXPECT_FALSE(LoggerTestAccess::Enabled(caseLogger));

        // The next pass switches logging on again; what is queued then costs one open more.
        for (int pause = 0; pause < 3; ++pause) {
            clock->WakeOne();
            clock->AwaitSleep();
        }
        for (int i = 0; i < 1000; ++i) caseLogger.Log(1, 4, "record %d", i);
        EXPECT_EQ(1000u, LoggerTestAccess::Records(caseLogger).size()) << "logging was not switched on again";
        clock->WakeAll();
        caseLogger.Stop();
        EXPECT_EQ(3, opens);
    }
    EXPECT_EQ("[settings]\r\n", ReadWholeFile(someoneElses));
}

TEST_F(LogWriterTest, APartLineWhoseLineEndCannotBeWrittenKeepsTheTurnUntilItIsEnded) {
    Logger other;
    other.SetLogFilePath(logPath);
    // The line lands in half, then the line end fails twice: at once, and as the turn ends.
    TearTheNextWrite(*logger, 3);
    const std::string record = "a record that a short write tears in half";
    const std::string fragment = (record + "\r\n").substr(0, (record.size() + 2) / 2);

    EXPECT_FALSE(LoggerTestAccess::WriteRecord(*logger, record));
    ASSERT_EQ(fragment, ReadWholeFile(logPath));
    EXPECT_FALSE(LoggerTestAccess::WriteRecord(other, "another writer's record")) << "the turn was let go";
    EXPECT_EQ(fragment, ReadWholeFile(logPath)) << "another writer's record glued to the fragment";

    // The line end lands now; the record follows whole, and the other writer's after it.
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(*logger, record));
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(other, "another writer's record"));
    EXPECT_EQ(fragment + "\r\n" + record + "\r\nanother writer's record\r\n", ReadWholeFile(logPath));
}

TEST_F(LogWriterTest, ATornLineWhoseWriterStoppedIsEndedByTheNextWriterBeforeItsRecord) {
    const struct {
        const char* name;
        std::string record;    // the stopped writer's
        std::string fragment;  // the start of its line, which is all that it left in the file
    } kCases[] = {
        {"half a record", "17/12/2026 09:58:18.987, tid: 17, (1:4), half a record",
         "17/12/2026 09:58:18.987, tid: 17, (1:4), half a reco"},
        {"a record without its LF", "17/12/2026 09:58:18.987, tid: 17, (1:4), nearly whole",
         "17/12/2026 09:58:18.987, tid: 17, (1:4), nearly whole\r"},
    };
    int caseNumber = 0;
    for (const auto& c : kCases) {
        // The next writer is new, or wrote the line before the fragment in a turn of its own: the
        // file no longer ends where that turn left it.
        for (const bool nextWroteBefore : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nextWroteBefore ? ", next wrote before" : ", next is new"));
            const std::string path = folder.File("stopped" + std::to_string(++caseNumber) + ".log");
            Logger next;
            next.SetLogFilePath(path);
            if (nextWroteBefore) ASSERT_TRUE(LoggerTestAccess::WriteRecord(next, "an old record"));
            else WriteWholeFile(path, "an old record\r\n");
            // The writer's run lands in part, and no line end can follow it: it stops with the line torn.
            {
                Logger stopped;
                stopped.SetLogFilePath(path);
                LoggerTestAccess::SetWriteFile(stopped, &WriteFileWithFault);
                writeFault = WriteFault();
                writeFault.writesBeforeFault = 0;
                writeFault.faultyWrites = 100;
                static std::string landing;
                landing = c.fragment;
                writeFault.landing = [](const char*, DWORD) { return static_cast<DWORD>(landing.size()); };
                EXPECT_FALSE(LoggerTestAccess::WriteRecord(stopped, c.record));
                LoggerTestAccess::File(stopped).Close();
            }
            ASSERT_EQ("an old record\r\n" + c.fragment, ReadWholeFile(path));

            EXPECT_TRUE(LoggerTestAccess::WriteRecord(next, "the next writer's record"));

            EXPECT_EQ("an old record\r\n" + c.fragment + "\r\nthe next writer's record\r\n", ReadWholeFile(path));
        }
    }
}

// A file system or redirector that keeps no locks.
BOOL WINAPI LockFileExNotSupported(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

TEST_F(LogWriterTest, OnAFileSystemWithoutLocksRecordsAreDroppedAsForALogThatCannotBeOpenedAndStopDoesNotWait) {
    WriteWholeFile(logPath, "old line\r\n");
    LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.lockFile = &LockFileExNotSupported;
    LoggerTestAccess::SetFileCalls(*logger, calls);
    for (int i = 0; i < 100; ++i) logger->Log(1, 4, "record %d", i);

    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();
    EXPECT_TRUE(LoggerTestAccess::Records(*logger).empty());
    EXPECT_FALSE(LoggerTestAccess::Enabled(*logger)) << "logging is off until the next settings load";
    // The next pass switches logging on again; what is queued then is dropped in the same way,
    // and the stop waits for nothing.
    RunPasses(1);
    for (int i = 0; i < 100; ++i) logger->Log(1, 4, "record %d", i);
    const int sleepsBeforeStop = clock->sleeps;
    // The flag first: once the clock lets the writer go, it must not run whole passes before it.
    LoggerTestAccess::RequestStop(*logger);
    StopWriter();

    EXPECT_LE(clock->sleeps - sleepsBeforeStop, 3) << "the stop waited for a turn that nobody holds";
    EXPECT_EQ("old line\r\n", ReadWholeFile(logPath));
    EXPECT_EQ(static_cast<unsigned long>(ERROR_NOT_SUPPORTED), logger->LogFileError());
}

TEST_F(LogWriterTest, ATornLineJustBeforeTheCutKeepsEveryRecordWholeAndOnce) {
    // The run of the first record lands in half when the second record calls for the cut, and
    // the line end fails at once: nothing may follow the fragment in that turn.
    const LONGLONG kThreshold = 1LL << 30;
    MakeSparseFile(logPath, kThreshold - 100, "\r\n");
    TearTheNextWrite(*logger, 2);
    const std::vector<std::string> kMessages = {"first, torn", "second, calls for the cut", "third"};
    for (const std::string& message : kMessages) logger->Log(1, 4, "%s", message.c_str());

    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();  // the first pass ended at the fault
    EXPECT_EQ(0, writeFault.faultyWrites);
    StopWriter();

    // Cut or not, the file ends with the fragment on a line of its own, then the three records,
    // each once and whole.
    const DWORD kTail = 4096;
    const std::string tailText = ReadFileRange(logPath, FileSize(logPath) - kTail, kTail);
    const std::vector<std::string> tail = Messages(tailText);
    ASSERT_GE(tail.size(), kMessages.size() + 1);
    EXPECT_EQ(kMessages, std::vector<std::string>(tail.end() - 3, tail.end()));
    EXPECT_EQ(1, std::count(tail.begin(), tail.end(), kMessages[2])) << "a record written twice";
    const std::vector<std::string> lines = SplitLines(tailText);
    const std::string& fragment = lines[lines.size() - 4];
    const std::string& firstLine = lines[lines.size() - 3];
    EXPECT_TRUE(!fragment.empty() && fragment.size() < firstLine.size() &&
                firstLine.compare(0, fragment.size(), fragment) == 0)
        << "the line before the records is not the torn start of the first: " << fragment;
}

TEST_F(LogWriterTest, ATornLineIsEndedAndItsTurnLetGoAlsoWhenThePassDropsItsRecords) {
    Logger other;
    other.SetLogFilePath(logPath);
    TearTheNextWrite(*logger, 3);  // the run lands in half; its line end fails twice
    logger->Log(1, 4, "torn in half");

    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();
    EXPECT_FALSE(LoggerTestAccess::WriteRecord(other, "the other writer's")) << "the turn was let go with the fragment";

    // Logging silenced: the next pass drops what it takes, and still ends the torn line.
    SetDword("orvosvc_logging_trace", 0);
    UtilsLib::LiveRegSettings::Instance()->Refresh();
    for (int pause = 0; pause < 3; ++pause) {
        clock->WakeOne();
        clock->AwaitSleep();
    }
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(other, "the other writer's")) << "the turn is still held";
    const std::string text = ReadWholeFile(logPath);
    EXPECT_EQ("the other writer's\r\n", text.substr(text.size() < 20 ? 0 : text.size() - 20));
    EXPECT_EQ(2u, SplitLines(text).size()) << text;
    StopWriter();
}

// The reparse tag that the stand-in below reports: Wine makes no reparse points.
DWORD reportedReparseTag = 0;

BOOL WINAPI GetFileInformationOfAReparsePoint(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                              DWORD size) {
    const BOOL ok = ::GetFileInformationByHandleEx(file, kind, information, size);
    if (kind == FileAttributeTagInfo) {
        auto* attributes = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(information);
        attributes->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        attributes->ReparseTag = reportedReparseTag;
    }
    return ok;
}

TEST_F(LogWriterTest, ALogThatIsNotAPlainFileOfItsOwnIsRefusedAndNothingIsWrittenOrCut) {
    const LONGLONG kFull = (1LL << 30) - 10;  // a line would cut it
    const std::string someoneElses = folder.File("settings.ini");
    const std::string pipeName = "\\\\.\\pipe\\utilslib_log_test_" + std::to_string(::GetCurrentProcessId());
    const struct {
        const char* name;
        LONGLONG otherFileSize;  // of the file the log's name leads to; 0: none of ours to check
        bool hardLink;
        DWORD reparseTag;  // 0: none; Wine makes no reparse points, the handle's attributes say so
        std::string path;
    } kCases[] = {
        {"a hard link to another file", 0, true, 0, logPath},
        {"a hard link to a full 1 GiB file", kFull, true, 0, logPath},
        {"a symbolic link", 0, false, IO_REPARSE_TAG_SYMLINK, logPath},
        {"a mount point", 0, false, IO_REPARSE_TAG_MOUNT_POINT, logPath},
        {"a device", 0, false, 0, "NUL"},
        {"a pipe", 0, false, 0, pipeName},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileA(logPath.c_str());
        ::DeleteFileA(someoneElses.c_str());
        std::string otherContent = "[settings]\r\nkey=1\r\n";
        if (c.otherFileSize > 0) {
            MakeSparseFile(someoneElses, c.otherFileSize, otherContent);
        } else {
            WriteWholeFile(someoneElses, otherContent);
        }
        if (c.hardLink) {
            ASSERT_TRUE(::CreateHardLinkA(logPath.c_str(), someoneElses.c_str(), nullptr)) << ::GetLastError();
        }
        if (c.reparseTag != 0) {
            ASSERT_TRUE(::CopyFileA(someoneElses.c_str(), logPath.c_str(), FALSE));
        }
        HANDLE pipe = ::CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                         nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
        const LONGLONG otherSize = FileSize(someoneElses);

        Logger caseLogger;
        caseLogger.SetLogFilePath(c.path);
        if (c.reparseTag != 0) {
            reportedReparseTag = c.reparseTag;
            LogFileCalls calls = UtilsLib::SystemLogFileCalls();
            calls.getFileInformation = &GetFileInformationOfAReparsePoint;
            LoggerTestAccess::SetFileCalls(caseLogger, calls);
        }
        EXPECT_TRUE(LoggerTestAccess::WriteRecord(caseLogger, "must not land")) << "dropped like a failed open";

        EXPECT_FALSE(LoggerTestAccess::Enabled(caseLogger)) << "logging is off until the next settings load";
        EXPECT_FALSE(LoggerTestAccess::LogFileOpen(caseLogger));
        EXPECT_EQ(static_cast<unsigned long>(ERROR_CANT_ACCESS_FILE), caseLogger.LogFileError());
        EXPECT_EQ(otherSize, FileSize(someoneElses));
        EXPECT_EQ(otherContent, ReadFileRange(someoneElses, otherSize - static_cast<LONGLONG>(otherContent.size()),
                                              static_cast<DWORD>(otherContent.size())));
        if (c.reparseTag != 0) {
            EXPECT_EQ(otherContent, ReadWholeFile(logPath));
        }
        DWORD waiting = 0;
        EXPECT_FALSE(::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0)
            << "written to the pipe";
        ::CloseHandle(pipe);
    }
}

TEST_F(LogWriterTest, ALogThatAFilterMarksIsOpenedThroughItsFilterAndTakesRecords) {
    // Deduplication, compression and cloud placeholders mark ordinary files with reparse points
    // that name no other file.
    const struct {
        const char* name;
        DWORD reparseTag;
    } kMarks[] = {
        {"deduplicated", IO_REPARSE_TAG_DEDUP},
        {"compressed by the overlay filter", IO_REPARSE_TAG_WOF},
        {"a cloud placeholder", IO_REPARSE_TAG_CLOUD_1},
    };
    for (const auto& mark : kMarks) {
        SCOPED_TRACE(mark.name);
        WriteWholeFile(logPath, "old line\r\n");
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        reportedReparseTag = mark.reparseTag;
        LogFileCalls calls = UtilsLib::SystemLogFileCalls();
        calls.getFileInformation = &GetFileInformationOfAReparsePoint;
        LoggerTestAccess::SetFileCalls(caseLogger, calls);

        EXPECT_TRUE(LoggerTestAccess::WriteRecord(caseLogger, "taken"));

        EXPECT_TRUE(LoggerTestAccess::Enabled(caseLogger)) << "refused like a link";
        EXPECT_EQ("old line\r\ntaken\r\n", ReadWholeFile(logPath));
    }
}

// The file the log's name leads to once it is followed; empty: the log itself.
std::string followedName;

HANDLE WINAPI CreateFileFollowingElsewhere(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                           DWORD disposition, DWORD flags, HANDLE templateFile) {
    const bool followed = (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
    return ::CreateFileA(followed ? followedName.c_str() : name, access, share, security, disposition, flags,
                         templateFile);
}

TEST_F(LogWriterTest, AMarkedLogWhoseNameLeadsToAnotherFileWhenFollowedIsRefused) {
    // Between the two opens of a marked log, its name came to lead elsewhere.
    const std::string someoneElses = folder.File("settings.ini");
    WriteWholeFile(someoneElses, "[settings]\r\n");
    WriteWholeFile(logPath, "old line\r\n");
    followedName = someoneElses;
    reportedReparseTag = IO_REPARSE_TAG_DEDUP;
    LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.getFileInformation = &GetFileInformationOfAReparsePoint;
    calls.createFile = &CreateFileFollowingElsewhere;
    LoggerTestAccess::SetFileCalls(*logger, calls);

    EXPECT_TRUE(LoggerTestAccess::WriteRecord(*logger, "must not land")) << "dropped like a failed open";

    EXPECT_FALSE(LoggerTestAccess::Enabled(*logger));
    EXPECT_EQ("[settings]\r\n", ReadWholeFile(someoneElses));
    EXPECT_EQ("old line\r\n", ReadWholeFile(logPath));
}

// A program that holds the log and does not let others write it: reading and writing, sharing
// read only.
HANDLE HoldWithoutSharing(const std::string& path) {
    return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(LogWriterTest, WhileAnotherProcessHoldsTheLogTheNewestRecordsWaitAndLoggingStaysOn) {
    HANDLE holder = HoldWithoutSharing(logPath);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    const int kRecords = 10005;
    for (int i = 0; i < kRecords; ++i) logger->Log(1, 4, "record %d", i);

    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();  // the first pass found the file held
    EXPECT_TRUE(LoggerTestAccess::Enabled(*logger)) << "logging stays on";
    EXPECT_EQ(static_cast<unsigned long>(ERROR_SHARING_VIOLATION), logger->LogFileError());
    logger->Log(1, 4, "while held");
    EXPECT_EQ(1u, LoggerTestAccess::Records(*logger).size()) << "still queued";

    ::CloseHandle(holder);
    StopWriter();
    EXPECT_EQ(0ul, logger->LogFileError());

    // The kept records are bounded: the five oldest went.
    std::vector<std::string> expected;
    for (int i = 5; i < kRecords; ++i) expected.push_back("record " + std::to_string(i));
    expected.push_back("while held");
    EXPECT_EQ(expected, Messages(ReadWholeFile(logPath)));
}

TEST_F(LogWriterTest, AStopWaitsUpToFiveSecondsForAHeldLogThenGivesUp) {
    HANDLE holder = HoldWithoutSharing(logPath);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    logger->Log(1, 4, "never written");
    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();
    const int sleepsBeforeStop = clock->sleeps;

    LoggerTestAccess::RequestStop(*logger);  // seen as soon as the pause ends
    StopWriter();                            // returns: the writer gave up

    EXPECT_EQ(50, clock->sleeps - sleepsBeforeStop) << "fifty pauses of 100 ms";
    EXPECT_EQ(0, FileSize(logPath));
    ::CloseHandle(holder);
}

TEST_F(LogWriterTest, ALogLetGoOfDuringTheStopsWaitGetsTheRecordsAndTheWaitEnds) {
    HANDLE holder = HoldWithoutSharing(logPath);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    logger->Log(1, 4, "waited for");
    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();  // the first pass found the file held

    LoggerTestAccess::RequestStop(*logger);  // seen as soon as the pause ends
    const int kPausesHeld = 10;
    for (int pause = 0; pause < kPausesHeld; ++pause) {
        clock->WakeOne();
        clock->AwaitSleep();  // a pause of the stop's wait
    }
    const int sleepsBeforeLetGo = clock->sleeps;
    ::CloseHandle(holder);
    StopWriter();

    EXPECT_EQ((std::vector<std::string>{"waited for"}), Messages(ReadWholeFile(logPath)));
    EXPECT_EQ(sleepsBeforeLetGo, clock->sleeps) << "the wait ended with the first try after the let-go";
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
