#include "utilslib/logging/logger.h"

#include "utilslib/logging/log_record.h"

namespace UtilsLib {

Logger::Logger()
    : Thread("Logger"),
      enabled(false),
      categoryMask(0),
      levelMask(0),
      stackLogging(false),
      logFile(),
      records(),
      queueLock(),
      logFilePath(),
      logFileSize(0),
      truncationDisabled(false),
      batch(),
      lineBuffer() {
    LoadSettingsAtConstruction();
}

Logger::~Logger() {
    Stop();  // the writer uses every member below
}

Logger* Logger::Instance() {
    // Stored only once construction has succeeded; a throwing construction is retried by the
    // next call. The logger is never destroyed.
    static Logger* const logger = new Logger();
    return logger;
}

void Logger::SetLogFilePath(const std::string& path) { logFilePath = path; }

void Logger::Log(int category, int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogV(category, level, format, arguments);
    va_end(arguments);
}

void Logger::LogV(int category, int level, const char* format, va_list arguments) {
    // The filter: three field tests, and nothing else for a record that is not wanted.
    if (!enabled.load(std::memory_order_relaxed)) return;
    if ((static_cast<DWORD>(level) & levelMask.load(std::memory_order_relaxed)) == 0) return;
    if ((static_cast<DWORD>(category) & categoryMask.load(std::memory_order_relaxed)) == 0) return;

    SYSTEMTIME now;
    ::GetLocalTime(&now);
    std::string record = FormatRecord(now, ::GetCurrentThreadId(), category, level, format, arguments);

    CriticalSectionGuard guard(queueLock);
    records.push_back(std::move(record));
}

}  // namespace UtilsLib
