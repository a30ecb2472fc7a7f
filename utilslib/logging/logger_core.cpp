#include "utilslib/logging/logger_core.h"

#include <algorithm>
#include <exception>
#include <new>

#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"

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
// Between two tries at a log that a drain waits for (another writer has the turn, another
// program holds the file), and between two tries on the thread that ends the process.
const DWORD kDrainRetryMs = 5;

DWORD Remaining(ULONGLONG deadline) {
    const ULONGLONG now = ::GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
}

void StoreMax(std::atomic<ULONGLONG>& stored, ULONGLONG value) {
    ULONGLONG seen = stored.load();
    while (seen < value && !stored.compare_exchange_weak(seen, value)) {
    }
}

// Queued to the writer's thread to end its pause: the pause is an alertable sleep.
void CALLBACK WakeWriter(ULONG_PTR) {}

}  // namespace

LoggerCore::LoggerCore(std::atomic<bool>& stopFlag, const std::atomic<bool>& givenUpFlag)
    : records(new RecordQueue()),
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

void LoggerCore::BeforeWriterStarts() {
    if (!registered) {
        ProcessEnd::Add(this);
        registered = true;
    }
    // The writer pauses through the time service, which is built on first use under the
    // runtime's lock for statics: built now, so that no drain at a crash is the first to ask.
    (void)TimeService->Now();
    finishedAtEnd = false;
    stoppedByOwner = false;
    stuckAtEnd = false;
    {
        CriticalSectionGuard guard(drainLock);
        writerRunning = true;
    }
    // Opened now, while the switches let records through: an end then never has to open it,
    // which asks the heap (a crashing thread may hold its lock). One that cannot be opened
    // switches logging off until the writer's first pass loads the switches, as a failed open by
    // the writer does.
    switches.LoadSettings();
    if (switches.enabled && switches.levelMask != 0 && switches.categoryMask != 0 && !writer->OpenAhead()) {
        switches.enabled = false;
    }
}

void LoggerCore::WriterStarted(HANDLE thread, DWORD threadId) {
    if (thread == INVALID_HANDLE_VALUE) {
        MarkWriterEnded();  // none started: nothing drains
        return;
    }
    HANDLE own = nullptr;
    // The right to queue the call that ends the writer's pause, and to wait for it.
    if (::DuplicateHandle(::GetCurrentProcess(), thread, ::GetCurrentProcess(), &own, SYNCHRONIZE | THREAD_SET_CONTEXT,
                          FALSE, 0)) {
        writerThread.Reset(own);
    }
    writerThreadId = threadId;
}

LoggerCore::DrainResult LoggerCore::Drain(ULONGLONG deadline, bool forEnd) {
    const ULONGLONG ticket = drainsAsked.fetch_add(1) + 1;
    if (forEnd) StoreMax(endDrainsAsked, ticket);
    StoreMax(drainsUntil, deadline);
    if (writerThread.IsValid()) ::QueueUserAPC(&WakeWriter, writerThread.Get(), 0);
    CriticalSectionGuard guard(drainLock);
    for (;;) {
        if (drainsDone >= ticket) {
            const bool dropped = ticket > drainsDropFrom && ticket <= drainsDropTo;
            return dropped ? DrainResult::kDropped : DrainResult::kDrained;
        }
        if (!writerRunning) return DrainResult::kNotWriting;
        const DWORD leftMs = Remaining(deadline);
        if (leftMs == 0) return DrainResult::kTimedOut;
        drainProgress.Wait(drainLock, leftMs);
    }
}

void LoggerCore::MarkDrained(ULONGLONG asked, bool dropped) {
    if (asked <= drainedThrough) return;
    stuckAtEnd = false;  // it made progress: a later end may wait for it again
    {
        CriticalSectionGuard guard(drainLock);
        if (dropped) {
            drainsDropFrom = drainedThrough;
            drainsDropTo = asked;
        }
        drainsDone = asked;
    }
    drainedThrough = asked;
    drainProgress.WakeAll();
}

void LoggerCore::MarkWriterEnded() {
    {
        CriticalSectionGuard guard(drainLock);
        writerRunning = false;
    }
    drainProgress.WakeAll();
}

bool LoggerCore::WriterReturnedAtEnd() {
    if (!drainLock.TryEnter()) return false;
    const bool returned = !writerRunning;
    drainLock.Leave();
    return returned;
}

void LoggerCore::RunWriter() {
    writerThreadId = ::GetCurrentThreadId();
    // Its entry in the activity registry is made before anything can ask for a drain at a crash,
    // whose pass must ask the heap for nothing. Without memory for it, the first pause tries again.
    try {
        ThreadActivityRegistry::Touch(writerThreadId);
    } catch (const std::bad_alloc&) {
        // Dropped: without memory the entry is not made here; every Pause() touches it again,
        // and the pass's own handler deals with memory running out there.
    }

    // Pauses since the stop was asked for; when they run out, what is left is given up.
    int pausesAtStop = 0;
    // The drains asked before the last pass took the queue.
    ULONGLONG asked = 0;
    for (;;) {
        const bool stopping = stopRequested;
        if (stopping && writer->Empty() && QueuedRecordCount() == 0) break;
        // Read before the queue is taken: every record queued before such a drain is in this pass.
        asked = drainsAsked.load();
        try {
            WritePass(asked);
            if (!stopping) PauseAfterPass(asked);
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
            const bool dropped = !WriteBatch(0);
            if (writer->Empty()) MarkDrained(asked, dropped);
        } catch (const std::exception&) {
            // Memory is short: this try is spent, and the next one tries again.
        }
    }
    // A stopped writer leaves no spare blocks behind, its own or those it handed the producers;
    // they are freed here, outside the lock, once no drain waits for the writer any more (at a
    // crash the heap may be held). One that the exit stopped keeps the log open for what the
    // rest of the exit logs: the process's very end writes it then without opening the file,
    // which would ask the heap.
    RecordQueue::Spares writersSpares = stoppedByOwner ? writer->Close() : writer->Park();
    writerHoldsRecords = !writer->Empty();
    MarkWriterEnded();
    RecordQueue::Spares producersSpares;
    CriticalSectionGuard guard(queueLock);
    producersSpares = records->TakeSpares();
}

void LoggerCore::WritePass(ULONGLONG asked) {
    // A drain for an end reads no settings (the crashing thread may hold their lock), starts no
    // cut and frees nothing (it may hold the heap's).
    const bool forEnd = endDrainsAsked.load() > drainedThrough;
    if (!forEnd) switches.LoadSettings();
    writer->HoldCuts(forEnd);
    TakeQueuedRecords(!forEnd);
    bool dropped = !WriteBatch(kTurnWaitPerPassMs);
    writerHoldsRecords = !writer->Empty();
    if (!writer->Empty()) return;
    // A flush whose pass had nothing to write still learns whether there is a log: one that is
    // not open is tried as a record would try it, and a failure says nothing can be written (and
    // switches logging off, as a record's failed open does). Never for an end: opening asks the heap.
    if (!dropped && !forEnd && asked > drainedThrough && switches.enabled && switches.levelMask != 0 &&
        switches.categoryMask != 0 && !writer->OpenAhead()) {
        switches.enabled = false;
        dropped = true;
    }
    MarkDrained(asked, dropped);
}

bool LoggerCore::WriteBatch(DWORD turnWaitMs) {
    // Dropped at the writer, without opening the file.
    if (switches.levelMask == 0 || switches.categoryMask == 0) {
        const bool held = !writer->Empty();
        writer->Drop();
        return !held;
    }
    if (writer->Write(turnWaitMs, switches.truncationDisabled) == LogWriter::Outcome::kDropped) {
        // Producers stop queueing until the next settings load switches logging on again.
        switches.enabled = false;
        return false;
    }
    return true;
}

void LoggerCore::TakeQueuedRecords(bool freeSpares) {
    RecordQueue::Spares unneeded;  // freed once the lock is let go: producers never wait for it
    CriticalSectionGuard guard(queueLock);
    // Before the queue empties: an end that finds neither records queued nor the writer holding
    // any has nothing to wait for.
    if (!records->Empty()) writerHoldsRecords = true;
    unneeded = writer->TakeFrom(*records, freeSpares);
}

size_t LoggerCore::QueuedRecordCount() {
    CriticalSectionGuard guard(queueLock);
    return records->Size();
}

void LoggerCore::PauseAfterPass(ULONGLONG asked) {
    // A drain this pass could not finish (the log is held, or another writer has the turn) is
    // tried again soon, until its deadline.
    if (drainedThrough < asked && ::GetTickCount64() < drainsUntil.load()) {
        TimeService->Sleep(kDrainRetryMs);
        EndProcessIfCrashedThreadEnded();
        return;
    }
    IdleWait(asked);
}

void LoggerCore::IdleWait(ULONGLONG asked) {
    for (DWORD slept = 0; slept < kIdleSleepsPerPass; ++slept) {
        // A drain asked since the pass began ends the pause.
        if (stopRequested || drainsAsked.load() != asked) return;
        Pause();
    }
}

void LoggerCore::Pause() {
    ThreadActivityRegistry::Touch(writerThreadId);
    // Alertable: a drain queues a call to this thread, which ends the sleep at once.
    TimeService->SleepEx(kIdleSleepMs, true);
    EndProcessIfCrashedThreadEnded();
}

void LoggerCore::EndProcessIfCrashedThreadEnded() {
    HANDLE crashed = crashedThread.load();
    if (crashed == nullptr) return;
    // Past the watch, a thread that ends has gone on and ended as threads do.
    if (::GetTickCount64() >= crashWatchUntil.load()) {
        if (crashedThread.compare_exchange_strong(crashed, nullptr)) ::CloseHandle(crashed);
        return;
    }
    if (::WaitForSingleObject(crashed, 0) == WAIT_OBJECT_0) {
        // An unhandled stack overflow ends the process; the system ended the thread alone, and
        // this one would keep the process alive.
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(EXCEPTION_STACK_OVERFLOW));
    }
}

void LoggerCore::AfterUnhandledStackOverflow(ULONGLONG deadline) {
    if (!writerThread.IsValid() || givenUp || writerThreadId == ::GetCurrentThreadId()) return;
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, SYNCHRONIZE,
                           FALSE, 0)) {
        return;
    }
    crashWatchUntil = deadline;
    HANDLE none = nullptr;
    if (!crashedThread.compare_exchange_strong(none, self)) ::CloseHandle(self);
}

bool LoggerCore::HoldsRecords(ULONGLONG deadline) {
    if (writerHoldsRecords) return true;
    // The crashing thread may hold the lock for good (it crashed while queueing).
    while (!queueLock.TryEnter()) {
        if (::GetTickCount64() >= deadline) return true;
        ::Sleep(1);
    }
    const bool held = !records->Empty() || writerHoldsRecords;
    queueLock.Leave();
    return held;
}

void LoggerCore::AtProcessEnd(End end, ULONGLONG deadline) {
    // Not started; a writer that a stop gave up on is held by something that would hold the end
    // too; and on the writer's own thread its state is whatever the fault left.
    if (!writerThread.IsValid() || givenUp || writerThreadId == ::GetCurrentThreadId()) return;
    if (end == End::kThreadsEnded) {
        // A writer that its owner stopped has written what it took; what was queued after the
        // stop stays, as it would were the process to go on. A crash's drain that timed out
        // (abort() then calls _exit) found the log held: this end would wait a second bound for
        // the same log.
        if (stuckAtEnd || (stoppedByOwner && WriterReturnedAtEnd())) return;
        if (!finishedAtEnd.exchange(true)) FinishEndedWriter(deadline);
        return;
    }
    // A crash: the writer runs (or has ended, and then nothing writes for it until the process's
    // very end). It drains what is queued and goes on running, should the process go on.
    if (stuckAtEnd || !HoldsRecords(deadline)) return;
    if (Drain(deadline, true) == DrainResult::kTimedOut) stuckAtEnd = true;
}

void LoggerCore::FinishEndedWriter(ULONGLONG deadline) {
    // Every other thread has ended, wherever it was: the queue is read without its lock (a
    // producer the system ended may hold it for good), and nothing is allocated or freed (it may
    // hold the heap's lock). What the writer and the producers left half done is made whole.
    writer->RecoverAfterThreadsEnded(*records);
    writer->EndBy(deadline);
    while (!writer->Empty() && ::GetTickCount64() < deadline) {
        WriteBatch(0);
        if (writer->Empty()) break;
        ::Sleep(kDrainRetryMs);
    }
}

}  // namespace UtilsLib
