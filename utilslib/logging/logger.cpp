#include "utilslib/logging/logger.h"

#include "utilslib/logging/local_clock.h"
#include "utilslib/logging/log_record.h"
#include "utilslib/logging/logger_core.h"
#include "utilslib/runtime/dcheck.h"
#include "utilslib/runtime/process_end.h"

namespace UtilsLib {
namespace {

// A record's line (the record and "\r\n") is one the file and the queue take whole.
static_assert(kMaxRecordLength + 2 <= LogFile::kMaxLineBytes, "the longest record's line is one the file takes");
static_assert(kMaxRecordLength <= RecordQueue::kMaxRecordBytes, "a fresh block holds the longest record");

std::atomic<Logger*> processLogger{nullptr};

// The process-wide logger that this thread is building, and whether it has been handed out
// meanwhile: a change listener called by the construction's settings refresh asks for it.
struct BuiltHere {
    Logger* logger;
    bool handedOut;
};
thread_local BuiltHere builtHere = {nullptr, false};

}  // namespace

Logger::Logger() : Logger(SettingsLoadedLater{}) { core->switches.LoadSettingsAtConstruction(); }

Logger::Logger(SettingsLoadedLater) : Thread("Logger", kStopLimitMs), core(new LoggerCore(stopRequested, givenUp)) {}

Logger::~Logger() {
    Stop();
    // A writer given up on may still use the core, and the process's end writes what it holds.
    if (threadHandle.IsValid()) return;
    delete core;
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
        built->core->switches.LoadSettingsAtConstruction();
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
    core->writer->SetPath(path);
}

unsigned long Logger::LogFileError() const { return core->writer->OpenError(); }

void Logger::SetLoggingEnabled(bool enabled) {
    core->switches.SetInCode(LogSwitches::Switch::kEnabled, enabled ? 1 : 0);
}

void Logger::SetLevelMask(unsigned long mask) { core->switches.SetInCode(LogSwitches::Switch::kLevelMask, mask); }

void Logger::SetCategoryMask(unsigned long mask) { core->switches.SetInCode(LogSwitches::Switch::kCategoryMask, mask); }

void Logger::SetTruncationDisabled(bool disabled) {
    core->switches.SetInCode(LogSwitches::Switch::kTruncationDisabled, disabled ? 1 : 0);
}

void Logger::LeaveSwitchesToRegistry() { core->switches.LeaveSwitchesToRegistry(); }

void Logger::BeforeStart() { core->BeforeWriterStarts(); }

void Logger::AfterStart(bool started) {
    core->WriterStarted(started ? threadHandle.Get() : INVALID_HANDLE_VALUE, threadId);
}

void Logger::BeforeStop() { core->OwnerStops(); }

Logger::FlushResult Logger::Flush(DWORD timeoutMs) {
    LoggerCore& state = *core;
    const LogSwitches& filter = state.switches;
    // With the filter shut nothing more can be logged, but what was logged while it was open is
    // still written (a mask of 0 drops it at the writer, which the drain reports).
    const bool filterShut = !filter.enabled || filter.levelMask == 0 || filter.categoryMask == 0;
    if (filterShut && !state.RecordsWaiting()) return FlushResult::kNotWriting;
    switch (state.Drain(::GetTickCount64() + timeoutMs, false)) {
        case LoggerCore::DrainResult::kDrained:
            return FlushResult::kWritten;
        case LoggerCore::DrainResult::kTimedOut:
            return FlushResult::kTimedOut;
        case LoggerCore::DrainResult::kDropped:  // the log could not be opened
        case LoggerCore::DrainResult::kNotWriting:
            break;
    }
    return FlushResult::kNotWriting;
}

void Logger::LeaveCrashesToProgram() { ProcessEnd::LeaveCrashesToProgram(); }

void Logger::WriteBeforeCrash() { ProcessEnd::RunNow(); }

void Logger::Run() {
    // The core, not this object, from here on: a stop that gives the writer up lets the owner
    // destroy the logger while the writer still runs.
    core->RunWriter();
}

void Logger::Log(int category, int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogV(category, level, format, arguments);
    va_end(arguments);
}

bool Logger::WouldLog(int category, int level) const {
    // The filter: three field tests.
    const LogSwitches& filter = core->switches;
    return filter.enabled.load(std::memory_order_relaxed) &&
           (static_cast<DWORD>(level) & filter.levelMask.load(std::memory_order_relaxed)) != 0 &&
           (static_cast<DWORD>(category) & filter.categoryMask.load(std::memory_order_relaxed)) != 0;
}

void Logger::LogV(int category, int level, const char* format, va_list arguments) {
    // Nothing else for a record that is not wanted.
    if (!WouldLog(category, level)) return;

    // The local time as GetLocalTime gives it, for a fraction of its cost (docs/logging.md).
    const SYSTEMTIME now = LocalClock::System().Now();
    // Built on the stack, so that the queue's copy is the record's only one.
    char record[kRecordBufferBytes];
    const size_t length = FormatRecord(record, now, ::GetCurrentThreadId(), category, level, format, arguments);

    core->Queue(record, length);
}

}  // namespace UtilsLib
