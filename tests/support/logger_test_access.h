#pragma once

#include <string>
#include <vector>

#include "utilslib/logging/log_file.h"
#include "utilslib/logging/logger.h"

namespace UtilsLib {

// What the tests may see and set inside a LogFile.
struct LogFileTestAccess {
    using CutStep = LogFile::CutStep;
    using WriteFunction = decltype(&::WriteFile);
    using FlushFunction = decltype(&::FlushFileBuffers);
    using InformationFunction = decltype(&::GetFileInformationByHandleEx);

    static void SetWriteFile(LogFile& file, WriteFunction writeFile) { file.writeFile = writeFile; }
    static void SetFlushFileBuffers(LogFile& file, FlushFunction flush) { file.flushFileBuffers = flush; }
    static void SetGetFileInformation(LogFile& file, InformationFunction information) {
        file.getFileInformation = information;
    }
    static void SetAfterCutStep(LogFile& file, void (*hook)(CutStep)) { file.afterCutStep = hook; }
    // The path the file was given.
    static const std::string& Path(LogFile& file) { return file.path; }
};

// What the tests may see and set inside a Logger. The writer's own state is read and driven from
// the test's thread while no writer runs (or once the test has waited for it), so the accessors
// act in the writer's role.
struct LoggerTestAccess {
    static bool Enabled(Logger& logger) { return logger.enabled; }
    static DWORD CategoryMask(Logger& logger) { return logger.categoryMask; }
    static DWORD LevelMask(Logger& logger) { return logger.levelMask; }
    static bool StackLogging(Logger& logger) {
        logger.writerRole.Claim();
        return logger.stackLogging;
    }
    static bool TruncationDisabled(Logger& logger) {
        logger.writerRole.Claim();
        return logger.truncationDisabled;
    }
    static ULONGLONG LogFileSize(Logger& logger) {
        logger.writerRole.Claim();
        return logger.logFile->Size();
    }
    static bool LogFileOpen(Logger& logger) {
        logger.writerRole.Claim();
        return logger.logFile->IsOpen();
    }
    static DWORD WriterThreadId(Logger& logger) { return logger.threadId; }
    // Whether the writer was started and has not been reaped by a stop.
    static bool WriterStarted(Logger& logger) { return logger.threadHandle != INVALID_HANDLE_VALUE; }

    static void SetFilter(Logger& logger, bool enabled, DWORD categoryMask, DWORD levelMask) {
        logger.enabled = enabled;
        logger.categoryMask = categoryMask;
        logger.levelMask = levelMask;
    }
    static void SetTruncationDisabled(Logger& logger, bool disabled) {
        logger.writerRole.Claim();
        logger.truncationDisabled = disabled;
    }
    static void SetWriteFile(Logger& logger, LogFileTestAccess::WriteFunction writeFile) {
        logger.writerRole.Claim();
        LogFileTestAccess::SetWriteFile(*logger.logFile, writeFile);
    }
    static LogFile& File(Logger& logger) {
        logger.writerRole.Claim();
        return *logger.logFile;
    }

    // Raises the stop flag without waiting for the writer.
    static void RequestStop(Logger& logger) { logger.stopRequested = true; }

    static std::vector<std::string> Records(Logger& logger) {
        CriticalSectionGuard guard(logger.queueLock);
        std::vector<std::string> records;
        for (RecordQueue::Position at = logger.records.Begin(); at != logger.records.End();
             at = logger.records.Next(at)) {
            const std::string_view line = logger.records.LineAt(at);
            records.emplace_back(line.substr(0, line.size() - 2));
        }
        return records;
    }
    // Whether a record of `length` bytes needs a fresh block: it fits neither the newest block
    // nor a spare.
    static bool NeedsBlockFor(Logger& logger, size_t length) {
        CriticalSectionGuard guard(logger.queueLock);
        return logger.records.NeedsBlockFor(length);
    }
    static void LoadSettings(Logger& logger) {
        logger.writerRole.Claim();
        logger.LoadSettings();
    }
    // Writes one record as a batch of one would: its line goes to the file at once, and the turn
    // at the file ends with it. Answers false when the record was kept back for a later try.
    static bool WriteRecord(Logger& logger, const std::string& record) {
        logger.writerRole.Claim();
        const std::string line = record + "\r\n";
        const Logger::RecordOutcome outcome = logger.WriteRecord(line);
        const bool done = outcome == Logger::RecordOutcome::kDropped ||
                          (outcome == Logger::RecordOutcome::kBuffered && logger.logFile->Flush());
        logger.logFile->TakeWrittenLineBytes();
        logger.logFile->EndTurn();
        return done;
    }
};

}  // namespace UtilsLib
