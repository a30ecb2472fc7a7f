#include "utilslib/logging/logger.h"

#include "utilslib/logging/log_file.h"
#include "utilslib/logging/log_record.h"

namespace UtilsLib {
namespace {

// A record's line (the record and "\r\n") is one the file and the queue take whole.
static_assert(kMaxRecordLength + 2 <= LogFile::kMaxLineBytes, "the longest record's line is one the file takes");
static_assert(kMaxRecordLength <= RecordQueue::kMaxRecordBytes, "a fresh block holds the longest record");

// Producers hold the queue's lock for one copy of one record: a producer that finds it taken
// spins rather than sleeps.
const DWORD kQueueLockSpins = 4000;

std::atomic<Logger*> processLogger{nullptr};

// The process-wide logger that this thread is building, and whether it has been handed out
// meanwhile: a change listener called by the construction's settings refresh asks for it.
struct BuiltHere {
    Logger* logger;
    bool handedOut;
};
thread_local BuiltHere builtHere = {nullptr, false};

}  // namespace

Logger::Logger() : Logger(SettingsLoadedLater{}) { LoadSettingsAtConstruction(); }

Logger::Logger(SettingsLoadedLater)
    : Thread("Logger"),
      enabled(false),
      categoryMask(0),
      levelMask(0),
      stackLogging(false),
      logFile(new LogFile()),
      records(),
      queueLock(kQueueLockSpins),
      truncationDisabled(false),
      batch(),
      turnlessPasses(0) {}

Logger::~Logger() {
    Stop();  // the writer uses every member below
}

Logger* Logger::Instance() {
    if (Logger* logger = processLogger.load(std::memory_order_acquire)) return logger;
    if (builtHere.logger != nullptr) {
        builtHere.handedOut = true;
        return builtHere.logger;
    }

    // Built with no lock held: the construction refreshes the settings, and a change listener
    // called on another thread with the settings lock held may ask for the logger meanwhile.
    // Threads that race here each build one; the first to publish it wins.
    struct NoLongerBuilding {
        ~NoLongerBuilding() { builtHere = {nullptr, false}; }
    } noLongerBuilding;
    std::unique_ptr<Logger> built(new Logger(SettingsLoadedLater{}));
    // From here a listener on this thread may be handed the logger being built. A logger handed
    // to anyone is never deleted: not when the rest of its construction throws, nor when another
    // thread's logger wins.
    builtHere.logger = built.get();
    try {
        built->writerRole.Claim();  // no writer runs before the logger is published
        built->LoadSettingsAtConstruction();
    } catch (...) {
        // Memory ran out. Published only once construction has succeeded: the next call tries
        // again.
        if (builtHere.handedOut) built.release();
        throw;
    }
    Logger* published = nullptr;
    if (processLogger.compare_exchange_strong(published, built.get(), std::memory_order_acq_rel)) {
        return built.release();
    }
    // Another thread's logger won. This one never started a thread.
    if (builtHere.handedOut) built.release();
    return published;
}

void Logger::SetLogFilePath(const std::string& path) {
    writerRole.Claim();  // called before Start(): no writer runs
    logFile->SetPath(path);
}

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

    Queue(record, length);
}

void Logger::Queue(const char* record, size_t length) {
    {
        CriticalSectionGuard guard(queueLock);
        if (!records.NeedsBlockFor(length)) {
            records.Push(record, length);
            return;
        }
    }
    // A fresh block is made with the lock let go: its page faults (about 10 us a page under Wine
    // here) would otherwise hold up every other producer for each of its 256 pages. Producers that
    // meet a full queue together each make one; what is not used stays a spare.
    RecordQueue::Spares fresh = RecordQueue::NewBlock();
    CriticalSectionGuard guard(queueLock);
    records.AddSpares(std::move(fresh));
    records.Push(record, length);  // into a spare: allocates nothing
}

}  // namespace UtilsLib
