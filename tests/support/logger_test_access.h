#pragma once

#include <deque>
#include <string>

#include "utilslib/logging/logger.h"

namespace UtilsLib {

// What the tests may see and set inside a Logger.
struct LoggerTestAccess {
    static bool Enabled(Logger& logger) { return logger.enabled; }
    static DWORD CategoryMask(Logger& logger) { return logger.categoryMask; }
    static DWORD LevelMask(Logger& logger) { return logger.levelMask; }
    static bool StackLogging(Logger& logger) { return logger.stackLogging; }
    static bool TruncationDisabled(Logger& logger) { return logger.truncationDisabled; }
    static DWORD LogFileSize(Logger& logger) { return logger.logFileSize; }
    static bool LogFileOpen(Logger& logger) { return logger.logFile.IsValid(); }
    static DWORD WriterThreadId(Logger& logger) { return logger.threadId; }

    static void SetFilter(Logger& logger, bool enabled, DWORD categoryMask, DWORD levelMask) {
        logger.enabled = enabled;
        logger.categoryMask = categoryMask;
        logger.levelMask = levelMask;
    }
    static void SetTruncationDisabled(Logger& logger, bool disabled) { logger.truncationDisabled = disabled; }
    static void SetLogFileSize(Logger& logger, DWORD size) { logger.logFileSize = size; }
    static void SetCreateFile(Logger& logger, decltype(&::CreateFileA) createFile) { logger.createFile = createFile; }

    // Raises the stop flag without waiting for the writer.
    static void RequestStop(Logger& logger) { logger.stopRequested = true; }

    static std::deque<std::string> Records(Logger& logger) {
        CriticalSectionGuard guard(logger.queueLock);
        return logger.records;
    }
    static void LoadSettings(Logger& logger) { logger.LoadSettings(); }
    static void WriteRecord(Logger& logger, const std::string& record) { logger.WriteRecord(record); }
};

}  // namespace UtilsLib
