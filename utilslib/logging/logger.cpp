#include "utilslib/logging/logger.h"

#include "utilslib/logging/log_file.h"
#include "utilslib/logging/log_record.h"

namespace UtilsLib {
namespace {

std::atomic<Logger*> processLogger{nullptr};
// The process-wide logger while its construction runs; guarded by the build lock.
Logger* loggerBeingBuilt = nullptr;

}  // namespace

Logger::Logger() : Logger(nullptr) {}

Logger::Logger(Logger** publishWhileBuilding)
    : Thread("Logger"),
      enabled(false),
      categoryMask(0),
      levelMask(0),
      stackLogging(false),
      logFile(new LogFile()),
      records(),
      queueLock(),
      truncationDisabled(false),
      batch() {
    if (publishWhileBuilding != nullptr) *publishWhileBuilding = this;
    LoadSettingsAtConstruction();
}

Logger::~Logger() {
    Stop();  // the writer uses every member below
}

Logger* Logger::Instance() {
    if (Logger* logger = processLogger.load(std::memory_order_acquire)) return logger;

    // One construction at a time. The lock may be entered again by the thread that holds it: a
    // change listener called by the construction's settings refresh, asking for the logger, gets
    // the one being built instead of waiting for itself for ever. Never destroyed, so that a call
    // made late in the process's exit still finds it.
    static CriticalSection* const buildLock = new CriticalSection();
    CriticalSectionGuard guard(*buildLock);
    if (Logger* logger = processLogger.load(std::memory_order_acquire)) return logger;
    if (loggerBeingBuilt != nullptr) return loggerBeingBuilt;

    struct Unpublish {
        ~Unpublish() { loggerBeingBuilt = nullptr; }
    } unpublish;
    // Stored only once construction has succeeded; a throwing construction is retried by the
    // next call.
    Logger* logger = new Logger(&loggerBeingBuilt);
    processLogger.store(logger, std::memory_order_release);
    return logger;
}

void Logger::SetLogFilePath(const std::string& path) { logFile->SetPath(path); }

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
    // Built on the stack, so that the queue's copy is the record's only one.
    char record[kRecordBufferBytes];
    const size_t length = FormatRecord(record, now, ::GetCurrentThreadId(), category, level, format, arguments);

    CriticalSectionGuard guard(queueLock);
    records.Push(record, length);
}

}  // namespace UtilsLib
