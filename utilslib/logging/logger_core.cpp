#include "utilslib/logging/logger_core.h"

#include <exception>

#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"
#include "utilslib/settings/live_reg_settings.h"

namespace UtilsLib {
namespace {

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
// Between two tries at the log at the end of the process, on the thread that ends it.
const DWORD kEndRetryMs = 5;
// A pass that has been writing this long when the system ends the writer is held up by its file
// (a share that stopped answering, an oplock being broken): the exiting thread, which holds the
// loader lock, would be held up too, and the end would hang. A batch takes a few milliseconds a
// MiB, a cut of 50 MiB well under a second.
const ULONGLONG kHeldUpWriteMs = 2000;

// The filter's masks when no setting says otherwise.
const DWORD kDefaultLevelMask = 7;
const DWORD kDefaultCategoryMask = 31;
const DWORD kVerboseLevel = 8;
const DWORD kFileIoCategory = 0x20;

// A setting whose absence counts as 0.
DWORD ValueOrZero(const char* name) {
    DWORD value = 0;
    (void)LiveRegSettings::GetValue(name, value);  // left at 0 when absent
    return value;
}

DWORD Remaining(ULONGLONG deadline) {
    const ULONGLONG now = ::GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

}  // namespace

LoggerCore::LoggerCore(std::atomic<bool>& stopFlag, const std::atomic<bool>& givenUpFlag)
    : enabled(false),
      categoryMask(0),
      levelMask(0),
      stackLogging(false),
      truncationDisabled(false),
      records(new RecordQueue()),
      queueLock(kQueueLockSpins),
      writer(new LogWriter()),
      stopRequested(stopFlag),
      givenUp(givenUpFlag) {}

LoggerCore::~LoggerCore() { ProcessEnd::Remove(this); }

void LoggerCore::Queue(const char* record, size_t length) {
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

void LoggerCore::LoadSettingsAtConstruction() {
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

void LoggerCore::LoadSettings() {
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
    DWORD truncation = 0;
    const bool truncationPresent = LiveRegSettings::GetValue("orvosvc_disable_log_truncation", truncation);
    const bool stackLoggingOn = ValueOrZero("stack_logging") != 0;

    // A switch set in code wins over the registry's, each on its own; the lock keeps a value that
    // a program sets meanwhile from being overwritten by the registry's.
    CriticalSectionGuard guard(switchesLock);
    // Kept as it was when the setting is absent.
    if (truncationPresent) registryTruncationDisabled = truncation != 0;
    const auto pick = [this](Switch which, DWORD fromRegistry) {
        const CodeValue& code = inCode[static_cast<size_t>(which)];
        return code.set ? code.value : fromRegistry;
    };
    enabled = pick(Switch::kEnabled, loggingOn ? 1 : 0) != 0;
    levelMask = pick(Switch::kLevelMask, levels);
    categoryMask = pick(Switch::kCategoryMask, categories);
    stackLogging = stackLoggingOn;
    truncationDisabled = pick(Switch::kTruncationDisabled, registryTruncationDisabled ? 1 : 0) != 0;
}

void LoggerCore::SetInCode(Switch which, DWORD value) {
    CriticalSectionGuard guard(switchesLock);
    inCode[static_cast<size_t>(which)] = {true, value};
    Apply(which, value);
}

void LoggerCore::LeaveSwitchesToRegistry() {
    {
        CriticalSectionGuard guard(switchesLock);
        for (size_t which = 0; which < kSwitchCount; ++which) inCode[which] = CodeValue();
    }
    LoadSettings();
}

void LoggerCore::Apply(Switch which, DWORD value) {
    switch (which) {
        case Switch::kEnabled:
            enabled = value != 0;
            break;
        case Switch::kLevelMask:
            levelMask = value;
            break;
        case Switch::kCategoryMask:
            categoryMask = value;
            break;
        case Switch::kTruncationDisabled:
            truncationDisabled = value != 0;
            break;
    }
}

void LoggerCore::BeforeWriterStarts() {
    if (!registered) {
        ProcessEnd::Add(this);
        registered = true;
    }
    if (!writerEnded.IsValid()) {
        HANDLE ended = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (ended != nullptr) writerEnded.Reset(ended);
    }
    if (writerEnded.IsValid()) ::ResetEvent(writerEnded.Get());
    finishedAtEnd = false;
    stoppedByOwner = false;
}

void LoggerCore::WriterStarted(HANDLE thread, DWORD threadId) {
    HANDLE own = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), thread, ::GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0)) {
        writerThread.Reset(own);
    }
    writerThreadId = threadId;
}

void LoggerCore::RunWriter() {
    struct Ended {
        HANDLE event;
        ~Ended() {
            if (event != INVALID_HANDLE_VALUE) ::SetEvent(event);
        }
    } ended{writerEnded.Get()};

    // Pauses since the stop was asked for; when they run out, what is left is given up.
    int pausesAtStop = 0;
    for (;;) {
        const bool stopping = stopRequested;
        if (stopping && writer->Empty() && QueuedRecordCount() == 0) break;
        try {
            WritePass();
        } catch (const std::exception&) {
            phase = Phase::kIdle;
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
            writingSince = ::GetTickCount64();
            phase = Phase::kWriting;
            WriteBatch(0);
        } catch (const std::exception&) {
        }
        phase = Phase::kIdle;
    }
    // A stopped writer leaves no spare blocks behind, its own or those it handed the producers;
    // they are freed here, outside the lock.
    RecordQueue::Spares writersSpares = writer->Close();
    writerHoldsRecords = !writer->Empty();
    RecordQueue::Spares producersSpares;
    CriticalSectionGuard guard(queueLock);
    producersSpares = records->TakeSpares();
}

void LoggerCore::WritePass() {
    if (!endingProcess) LoadSettings();
    phase = Phase::kTaking;
    TakeQueuedRecords();
    writingSince = ::GetTickCount64();
    phase = Phase::kWriting;
    WriteBatch(kTurnWaitPerPassMs);
    writerHoldsRecords = !writer->Empty();
    phase = Phase::kIdle;
    IdleWait();
}

void LoggerCore::WriteBatch(DWORD turnWaitMs) {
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

void LoggerCore::TakeQueuedRecords() {
    RecordQueue::Spares unneeded;  // freed once the lock is let go: producers never wait for it
    CriticalSectionGuard guard(queueLock);
    unneeded = writer->TakeFrom(*records);
}

size_t LoggerCore::QueuedRecordCount() {
    CriticalSectionGuard guard(queueLock);
    return records->Size();
}

void LoggerCore::IdleWait() {
    for (DWORD slept = 0; slept < kIdleSleepsPerPass; ++slept) {
        if (stopRequested) return;
        Pause();
    }
}

void LoggerCore::Pause() {
    ThreadActivityRegistry::Touch(writerThreadId);
    TimeService->Sleep(kIdleSleepMs);
}

bool LoggerCore::HoldsRecordsAtEnd(End end, ULONGLONG deadline) {
    if (phase != Phase::kIdle || writerHoldsRecords) return true;
    // A producer that the system ended, or the crashing thread, may hold the lock for good.
    while (!queueLock.TryEnter()) {
        if (end == End::kThreadsEnded || ::GetTickCount64() >= deadline) return true;
        ::Sleep(1);
    }
    const bool queued = !records->Empty();
    queueLock.Leave();
    return queued;
}

void LoggerCore::AtProcessEnd(End end, ULONGLONG deadline) {
    const HANDLE thread = writerThread.Get();
    // Not started; a writer that a stop gave up on, or that an end waited for in vain, is held by
    // something that would hold the end too; and on the writer's own thread its state is
    // whatever the fault left.
    if (thread == INVALID_HANDLE_VALUE || givenUp || stuckAtEnd || writerThreadId == ::GetCurrentThreadId()) return;
    // A writer that its owner stopped has written what it took; what was queued after the stop
    // stays, as it would were the process to go on.
    const bool bodyEnded = writerEnded.IsValid() && ::WaitForSingleObject(writerEnded.Get(), 0) == WAIT_OBJECT_0;
    if (bodyEnded && stoppedByOwner) return;
    if (!HoldsRecordsAtEnd(end, deadline)) return;

    if (!bodyEnded && ::WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
        // A crash on another thread: the writer still runs, and its stop writes every record
        // queued so far. A record that the crashing thread was queueing may hold the queue's lock
        // for good; the wait ends with the deadline then.
        endingProcess = true;
        stopRequested = true;
        const HANDLE waitFor[2] = {writerEnded.Get(), thread};
        const DWORD waited = ::WaitForMultipleObjects(writerEnded.IsValid() ? 2 : 1,
                                                      writerEnded.IsValid() ? waitFor : waitFor + 1, FALSE,
                                                      Remaining(deadline));
        if (waited == WAIT_TIMEOUT) stuckAtEnd = true;
        return;
    }
    // The system ended the writer's thread (ExitProcess), or the exit stopped it and records were
    // queued during the rest of the exit: what is left is written on this thread.
    if (end == End::kThreadsEnded && !finishedAtEnd.exchange(true)) FinishEndedWriter(deadline);
}

void LoggerCore::FinishEndedWriter(ULONGLONG deadline) {
    // The system ended the writer wherever it was. Moving the queue is the one step that leaves
    // the records half-moved; anywhere else the batch and the queue are whole.
    if (phase == Phase::kTaking) return;
    if (phase == Phase::kWriting && ::GetTickCount64() - writingSince >= kHeldUpWriteMs) return;
    if (::GetTickCount64() >= deadline) return;
    if (queueLock.TryEnter()) {
        RecordQueue::Spares unneeded = writer->TakeFrom(*records);
        queueLock.Leave();
    }
    // What the file wrote leaves the batch; a write the end cut short may be written again.
    writer->ResumeAfterThreadEnded();
    while (!writer->Empty()) {
        try {
            WriteBatch(0);
        } catch (const std::exception&) {
        }
        if (writer->Empty() || ::GetTickCount64() >= deadline) break;
        ::Sleep(kEndRetryMs);
    }
    RecordQueue::Spares spares = writer->Close();
}

}  // namespace UtilsLib
