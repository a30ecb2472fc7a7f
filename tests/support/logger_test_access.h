#pragma once

#include <string>
#include <vector>

#include "utilslib/logging/log_file.h"
#include "utilslib/logging/log_file_calls.h"
#include "utilslib/logging/log_writer.h"
#include "utilslib/logging/logger.h"
#include "utilslib/logging/logger_core.h"
#include "utilslib/logging/record_queue.h"

namespace UtilsLib {

// What the tests may see and set inside a LogFile. A test stands in for the file's system calls
// by putting a table in: the system's (SystemLogFileCalls()) with the calls it watches or fails
// replaced.
struct LogFileTestAccess {
    using WriteFunction = decltype(&::WriteFile);
    using CreateFunction = decltype(&::CreateFileA);

    // Puts calls in place of the file's table; the writer that owns the file reads its clock there
    // too. Only while no other thread uses the file.
    static void SetCalls(LogFile& file, const LogFileCalls& calls) { file.calls = calls; }
    // Replaces one entry of the file's table, keeping the others: for a test that stands in for
    // one call and may have replaced others before.
    static void SetCreateFile(LogFile& file, CreateFunction createFile) { file.calls.createFile = createFile; }
    // The path the file was given.
    static const std::string& Path(LogFile& file) { return file.path; }
    // The handle opened for overlapped I/O with the file, which the process's end writes through.
    static HANDLE OverlappedHandle(LogFile& file) { return file.io.overlappedHandle.Get(); }
};

// What the tests may see and set inside a Logger and its writer. The writer's state is read and
// driven from the test's thread while no writer runs, or once the test has waited for it.
struct LoggerTestAccess {
    static bool Enabled(Logger& logger) { return logger.core->switches.enabled; }
    static DWORD CategoryMask(Logger& logger) { return logger.core->switches.categoryMask; }
    static DWORD LevelMask(Logger& logger) { return logger.core->switches.levelMask; }
    static bool StackLogging(Logger& logger) { return logger.core->switches.stackLogging; }
    static bool TruncationDisabled(Logger& logger) { return logger.core->switches.truncationDisabled; }
    static ULONGLONG LogFileSize(Logger& logger) { return File(logger).Size(); }
    static bool LogFileOpen(Logger& logger) { return File(logger).IsOpen(); }
    static DWORD WriterThreadId(Logger& logger) { return logger.threadId; }
    // The name its thread part was given: "Logger" while the object lives, empty in memory that was
    // freed and zeroed (AllocationFailure::KeepFreedMemoryFromReuse).
    static const std::string& ThreadName(Logger& logger) { return logger.name; }
    // Whether the writer was started and has not been reaped by a stop.
    static bool WriterStarted(Logger& logger) { return logger.threadHandle.IsValid(); }
    static HANDLE WriterThread(Logger& logger) { return logger.threadHandle.Get(); }

    static void SetFilter(Logger& logger, bool enabled, DWORD categoryMask, DWORD levelMask) {
        logger.core->switches.enabled = enabled;
        logger.core->switches.categoryMask = categoryMask;
        logger.core->switches.levelMask = levelMask;
    }
    static void SetTruncationDisabled(Logger& logger, bool disabled) {
        logger.core->switches.truncationDisabled = disabled;
    }
    // The logger's writer, and the file it writes.
    static LogWriter& Writer(Logger& logger) { return *logger.core->writer; }
    static LogFile& File(LogWriter& writer) { return writer.file; }
    static LogFile& File(Logger& logger) { return File(Writer(logger)); }
    // Puts calls in place of the table of the writer's file, which is also the writer's clock
    // (tickCount: for the time a turn's holder may go without progress).
    static void SetFileCalls(LogWriter& writer, const LogFileCalls& calls) {
        LogFileTestAccess::SetCalls(File(writer), calls);
    }
    static void SetFileCalls(Logger& logger, const LogFileCalls& calls) { SetFileCalls(Writer(logger), calls); }
    // Replace one entry of the table of the writer's file, keeping the others.
    static void SetWriteFile(Logger& logger, LogFileTestAccess::WriteFunction writeFile) {
        LogFileCalls calls = File(logger).Calls();
        calls.writeFile = writeFile;
        SetFileCalls(logger, calls);
    }
    static void SetLockFile(Logger& logger, decltype(&::LockFileEx) lockFile) {
        LogFileCalls calls = File(logger).Calls();
        calls.lockFile = lockFile;
        SetFileCalls(logger, calls);
    }
    // How many records a writer holds: taken from the queue, their lines not yet in the file.
    static size_t HeldRecords(const LogWriter& writer) { return writer.batch.Size(); }

    // The lock that guards the queue, for a test that holds it as a producer might.
    static CriticalSection& QueueLock(Logger& logger) { return logger.core->queueLock; }

    // Raises the stop flag without waiting for the writer.
    static void RequestStop(Logger& logger) { logger.stopRequested = true; }

    static std::vector<std::string> Records(Logger& logger) {
        CriticalSectionGuard guard(logger.core->queueLock);
        const RecordQueue& records = *logger.core->records;
        std::vector<std::string> lines;
        for (RecordQueue::Position at = records.Begin(); at != records.End(); at = records.Next(at)) {
            const std::string_view line = records.LineAt(at);
            lines.emplace_back(line.substr(0, line.size() - 2));
        }
        return lines;
    }
    // Whether a record of `length` bytes needs a fresh block: it fits neither the newest block
    // nor a spare.
    static bool NeedsBlockFor(Logger& logger, size_t length) {
        CriticalSectionGuard guard(logger.core->queueLock);
        return logger.core->records->NeedsBlockFor(length);
    }
    static void LoadSettings(Logger& logger) { logger.core->switches.LoadSettings(); }
    // Writes one record as a batch of one would, on the test's thread: its line goes to the file
    // at once, and the turn at the file ends with it. Returns false when the record was kept back
    // for a later try; it is not kept, though: the next call starts a batch of its own.
    static bool WriteRecord(Logger& logger, const std::string& record) {
        RecordQueue& batch = Writer(logger).batch;
        batch.Clear();
        batch.Push(record.data(), record.size());
        logger.core->WriteBatch(0);
        const bool done = batch.Empty();
        batch.Clear();
        return done;
    }
};

}  // namespace UtilsLib
