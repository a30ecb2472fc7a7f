// Logger::Flush with the real time service: the records logged before it are in the file when it
// returns kWritten, and it says at once when nothing can be written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/record_pattern.h"
#include "tests/utilslib/logging/producers.h"
#include "tests/utilslib/logging/writer_test_support.h"
#include "utilslib/settings/live_reg_settings.h"

using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

using LogFlushTest = LoggingOnTest;

TEST_F(LogFlushTest, WritesEveryRecordLoggedBeforeItOnAnyThreadAndLeavesTheWriterRunning) {
    ASSERT_TRUE(logger->Start());
    size_t linesBefore = 0;  // of the rounds before
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("flush " + std::to_string(round));
        const unsigned kRecords = 1000;
        Producers producers(*logger, kRecords);
        producers.Join();
        logger->Log(1, 4, "last of round %d", round);

        ASSERT_EQ(Logger::FlushResult::kWritten, logger->Flush());
        // Read while the writer runs: what Flush() promised is in the file already.
        const std::vector<std::string> lines = SplitLines(ReadWholeFile(logPath));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("last of round " + std::to_string(round), Messages(lines.back()).front());
        ASSERT_GT(lines.size(), linesBefore);
        const std::vector<std::string> records(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                               lines.end() - 1);
        EXPECT_EQ(std::vector<unsigned>(Producers::kCount, kRecords), CheckProducerRecords(records, producers));
        linesBefore = lines.size();
        EXPECT_TRUE(LoggerTestAccess::WriterStarted(*logger)) << "the flush stopped the writer";
    }
}

TEST_F(LogFlushTest, ReturnsAtOnceWhenNothingCanBeWritten) {
    const struct {
        const char* name;
        const char* setting;  // switched in the registry before the logger is built, if any
        DWORD value;
        const char* path;  // "" for none
        bool start;
    } kCases[] = {
        {"no writer", nullptr, 0, "test.log", false},
        {"logging off", "orvosvc_logging", 0, "test.log", true},
        {"every level masked out", "orvosvc_logging_trace", 0, "test.log", true},
        {"a log that cannot be opened", nullptr, 0, "", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.setting != nullptr) SetDword(c.setting, c.value);
        Logger caseLogger;
        caseLogger.SetLogFilePath(*c.path == '\0' ? std::string() : folder.File(c.path));
        if (c.start) {
            ASSERT_TRUE(caseLogger.Start());
        }
        caseLogger.Log(1, 4, "a record");
        // No bound to wait out: a flush that waited would wait for ever.
        EXPECT_EQ(Logger::FlushResult::kNotWriting, caseLogger.Flush(INFINITE));
        caseLogger.Stop();
        if (c.setting != nullptr) DeleteValue(c.setting);
        SetDword("orvosvc_logging", 1);
    }
    ASSERT_TRUE(logger->Start());
    logger->Stop();
    EXPECT_EQ(Logger::FlushResult::kNotWriting, logger->Flush(INFINITE)) << "after the stop";
}

TEST_F(LogFlushTest, SaysNothingWasWrittenWhenItsPassFindsTheLogCannotBeOpened) {
    // A missing folder is made: a file where the folder should be is what keeps the log away.
    WriteWholeFile(folder.File("file"), "in the way");
    logger->SetLogFilePath(folder.File("file\\test.log"));
    ASSERT_TRUE(logger->Start());
    // Logging on as the writer's next pass would switch it on again after the start's failed open.
    LoggerTestAccess::SetFilter(*logger, true, 31, 7);
    logger->Log(1, 4, "dropped");
    EXPECT_EQ(Logger::FlushResult::kNotWriting, logger->Flush());
    EXPECT_EQ(static_cast<unsigned long>(ERROR_ALREADY_EXISTS), logger->LogFileError());
}

TEST_F(LogFlushTest, ALogThatCannotBeOpenedIsKnownWhyFromTheStartAndNoFlushWaitsForIt) {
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
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Logger caseLogger;
        caseLogger.SetLogFilePath(c.path);
        caseLogger.SetLoggingEnabled(true);  // in code, whatever the registry says
        ASSERT_TRUE(caseLogger.Start());
        // The start's own open, before any record: the reason is there at once.
        EXPECT_EQ(static_cast<unsigned long>(c.error), caseLogger.LogFileError()) << "after the start";

        // Nothing queued, logging on again as the writer's next pass would switch it: the flush's
        // pass tries the log itself rather than call an empty batch written.
        LoggerTestAccess::SetFilter(caseLogger, true, 31, 7);
        EXPECT_EQ(Logger::FlushResult::kNotWriting, caseLogger.Flush(INFINITE)) << "nothing queued";
        // A record: before the writer's next pass logging is off; after it, the flush's pass finds
        // the log cannot be opened. Either way no bound is waited out.
        caseLogger.Log(1, 4, "dropped");
        EXPECT_EQ(Logger::FlushResult::kNotWriting, caseLogger.Flush(INFINITE)) << "a record queued";
        EXPECT_EQ(static_cast<unsigned long>(c.error), caseLogger.LogFileError()) << "after the flushes";
        caseLogger.Stop();
    }
    EXPECT_EQ("in the way", ReadWholeFile(folder.File("file")));
}

TEST_F(LogFlushTest, ItsPassIsAnOrdinaryOneThatLoadsTheSwitches) {
    ASSERT_TRUE(logger->Start());
    logger->Log(1, 4, "a record");
    SetDword("orvosvc_logging", 0);
    UtilsLib::LiveRegSettings::Instance()->Refresh();
    // The writer's own pass may load the switch, and write the record, before the flush: then
    // nothing waits and nothing more can be written. Either way the record is in the file.
    const Logger::FlushResult flushed = logger->Flush();
    EXPECT_NE(Logger::FlushResult::kTimedOut, flushed);
    EXPECT_EQ(std::vector<std::string>{"a record"}, Messages(ReadWholeFile(logPath)))
        << "the record was logged while logging was on; the flush returned " << static_cast<int>(flushed);
    EXPECT_FALSE(logger->WouldLog(1, 4)) << "the flush's pass did not load the switches";
}

TEST_F(LogFlushTest, WaitsForTheRecordsLoggedWhileLoggingWasOnAfterItIsSwitchedOff) {
    // Held by a program that shares reading only: the record waits in the writer.
    HANDLE held = ::CreateFileA(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    ASSERT_TRUE(logger->Start());
    logger->Log(1, 4, "logged while on");
    logger->SetLoggingEnabled(false);
    EXPECT_EQ(Logger::FlushResult::kTimedOut, logger->Flush(300)) << "the record waits for the held log";
    ::CloseHandle(held);
    EXPECT_EQ(Logger::FlushResult::kWritten, logger->Flush());
    EXPECT_EQ(std::vector<std::string>{"logged while on"}, Messages(ReadWholeFile(logPath)));
    EXPECT_EQ(Logger::FlushResult::kNotWriting, logger->Flush()) << "nothing waits, and logging is off";
}

TEST_F(LogFlushTest, TimesOutWhileAnotherProgramHoldsTheLogAndWritesOnceItIsLetGo) {
    // Shares reading only: the writer's open is a sharing violation while it is held.
    HANDLE held = ::CreateFileA(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    ASSERT_TRUE(logger->Start());
    logger->Log(1, 4, "waits for the log");
    EXPECT_EQ(Logger::FlushResult::kTimedOut, logger->Flush(200));
    ::CloseHandle(held);
    EXPECT_EQ(Logger::FlushResult::kWritten, logger->Flush());
    EXPECT_EQ(std::vector<std::string>{"waits for the log"}, Messages(ReadWholeFile(logPath)));
}

}  // namespace
