#include "utilslib/logging/logger.h"

#include <exception>

#include "utilslib/logging/log_record.h"
#include "utilslib/logging/log_writer.h"
#include "utilslib/logging/record_queue.h"
#include "utilslib/runtime/dcheck.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"
#include "utilslib/settings/live_reg_settings.h"

namespace UtilsLib {
namespace {

// A record's line (the record and "\r\n") is one the file and the queue take whole.
static_assert(kMaxRecordLength + 2 <= LogFile::kMaxLineBytes, "the longest record's line is one the file takes");
static_assert(kMaxRecordLength <= RecordQueue::kMaxRecordBytes, "a fresh block holds the longest record");

// Producers hold the queue's lock for one copy of one record: a producer that finds it taken
// spins rather than sleeps.
const DWORD kQueueLockSpins = 4000;

const DWORD kIdleSleepMs = 100;
const DWORD kIdleSleepsPerPass = 3;
// How long a pass waits, in all, for another writer to let the turn go: as long as its pause.
const DWORD kTurnWaitPerPassMs = kIdleSleepMs * kIdleSleepsPerPass;
// How long a stopping writer goes on trying, for a log it cannot have or while memory is short:
// 5 s, in pauses.
const int kPausesWaitingAtStop = 50;

// The filter's masks when no setting says otherwise.
const DWORD kDefaultLevelMask = 7;
const DWORD kDefaultCategoryMask = 31;
const DWORD kVerboseLevel = 8;
const DWORD kFileIoCategory = 0x20;

std::atomic<Logger*> processLogger{nullptr};

// The process-wide logger that this thread is building, and whether it has been handed out
// meanwhile: a change listener called by the construction's settings refresh asks for it.
struct BuiltHere {
    Logger* logger;
    bool handedOut;
};
thread_local BuiltHere builtHere = {nullptr, false};

// A setting whose absence counts as 0.
DWORD ValueOrZero(const char* name) {
    DWORD value = 0;
    (void)LiveRegSettings::GetValue(name, value);  // left at 0 when absent
    return value;
}

}  // namespace

Logger::Logger() : Logger(SettingsLoadedLater{}) { LoadSettingsAtConstruction(); }

Logger::Logger(SettingsLoadedLater)
    : Thread("Logger"),
      enabled(false),
      categoryMask(0),
      levelMask(0),
      stackLogging(false),
      truncationDisabled(false),
      records(new RecordQueue()),
      queueLock(kQueueLockSpins),
      writer(new LogWriter()) {}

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
        built->LoadSettingsAtConstruction();
    } catch (...) {
        // Memory ran out. Published only once construction has succeeded: the next call tries
        // again.
        if (builtHere.handedOut) (void)built.release();
        throw;
    }
    Logger* published = nullptr;
    if (processLogger.compare_exchange_strong(published, built.get(), std::memory_order_acq_rel)) {
        return built.release();
    }
    // Another thread's logger won. This one never started a thread.
    if (builtHere.handedOut) (void)built.release();
    return published;
}

void Logger::SetLogFilePath(const std::string& path) {
    UTILSLIB_DCHECK(!threadHandle.IsValid());  // the writer uses the name while it runs
    writer->SetPath(path);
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
        if (!records->NeedsBlockFor(length)) {
            records->Push(record, length);
            return;
        }
    }
    // A fresh block is made with the lock let go: its page faults would otherwise hold up every
    // other producer for each of its pages. Producers that meet a full queue together each make
    // one; what is not used stays a spare.
    RecordQueue::Spares fresh = RecordQueue::NewBlock();
    CriticalSectionGuard guard(queueLock);
    records->AddSpares(std::move(fresh));
    records->Push(record, length);  // into a spare: allocates nothing
}

void Logger::LoadSettingsAtConstruction() {
    LiveRegSettings* settings = LiveRegSettings::Instance();
    // Refreshed even when Instance() has just built it, so that a new settings object is read
    // twice: once by its own construction and once here.
    try {
        settings->Refresh();
    } catch (...) {
        // A listener of some setting threw. As on the settings thread, the values read stay
        // stored and every other listener has run; the logger's first use must not fail for it.
    }
    LoadSettings();
}

void Logger::LoadSettings() {
    // Computed first and stored once, so that a producer filtering meanwhile never sees a mask
    // half way through the rules.
    const bool loggingOn = ValueOrZero("orvosvc_logging") != 0;
    DWORD levels = kDefaultLevelMask;
    DWORD categories = kDefaultCategoryMask;
    if (ValueOrZero("orvosvc_logging_verbose") != 0) levels |= kVerboseLevel;
    if (ValueOrZero("orvosvc_logging_fileio") != 0) categories |= kFileIoCategory;

    DWORD value = 0;
    // A trace or category setting replaces the whole mask, the bits added above included.
    if (LiveRegSettings::GetValue("orvosvc_logging_trace", value)) levels = value;
    if (LiveRegSettings::GetValue("orvosvc_logging_category", value)) categories = value;
    // Kept as it was when the setting is absent.
    if (LiveRegSettings::GetValue("orvosvc_disable_log_truncation", value)) truncationDisabled = value != 0;
    const bool stackLoggingOn = ValueOrZero("stack_logging") != 0;

    enabled = loggingOn;
    levelMask = levels;
    categoryMask = categories;
    stackLogging = stackLoggingOn;
}

void Logger::Run() {
    // Pauses since the stop was asked for; when they run out, what is left goes, as at exit.
    int pausesAtStop = 0;
    for (;;) {
        const bool stopping = stopRequested;
        if (stopping && writer->Empty() && QueuedRecordCount() == 0) break;
        try {
            WritePass();
        } catch (const std::exception&) {
            // Memory ran short somewhere in the pass. Nothing is lost: what was not written is
            // still in the batch or the queue, and the pause gives the process room to recover.
            // A stop must end all the same: after it, each try costs one of its pauses.
            if (stopping && ++pausesAtStop >= kPausesWaitingAtStop) break;
            TimeService->Sleep(kIdleSleepMs);
            continue;
        }
        // A pass begun after the stop was asked for took every record queued before it. Records
        // that producers go on queueing meanwhile do not hold the stop up for ever.
        if (stopping) break;
    }

    // What is left is waiting for a log it cannot have just now; give it a little longer.
    for (; !writer->Empty() && pausesAtStop < kPausesWaitingAtStop; ++pausesAtStop) {
        try {
            Pause();
            // The pause between tries is the wait for another writer's turn here.
            WriteBatch(0);
        } catch (const std::exception&) {
        }
    }
    // A stopped writer leaves no spare blocks behind, its own or those it handed the producers;
    // they are freed here, outside the lock.
    RecordQueue::Spares writersSpares = writer->Close();
    RecordQueue::Spares producersSpares;
    CriticalSectionGuard guard(queueLock);
    producersSpares = records->TakeSpares();
}

void Logger::WritePass() {
    LoadSettings();
    TakeQueuedRecords();
    WriteBatch(kTurnWaitPerPassMs);
    IdleWait();
}

void Logger::WriteBatch(DWORD turnWaitMs) {
    // Dropped at the writer, without opening the file.
    if (levelMask == 0 || categoryMask == 0) {
        writer->Drop();
        return;
    }
    if (writer->Write(turnWaitMs, truncationDisabled) == LogWriter::Outcome::kDropped) {
        // Producers stop queueing until the next settings load switches logging on again.
        enabled = false;
    }
}

void Logger::TakeQueuedRecords() {
    RecordQueue::Spares unneeded;  // freed once the lock is let go: producers never wait for it
    CriticalSectionGuard guard(queueLock);
    unneeded = writer->TakeFrom(*records);
}

size_t Logger::QueuedRecordCount() {
    CriticalSectionGuard guard(queueLock);
    return records->Size();
}

void Logger::IdleWait() {
    for (DWORD slept = 0; slept < kIdleSleepsPerPass; ++slept) {
        if (stopRequested) return;
        Pause();
    }
}

void Logger::Pause() {
    ThreadActivityRegistry::Touch(threadId);
    TimeService->Sleep(kIdleSleepMs);
}

}  // namespace UtilsLib
