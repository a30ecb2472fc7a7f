#include <exception>

#include "utilslib/logging/log_file.h"
#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"

namespace UtilsLib {
namespace {

const DWORD kIdleSleepMs = 100;
const DWORD kIdleSleepsPerPass = 3;
// How long a pass waits, in all, for another writer to let the turn go: as long as its pause.
const DWORD kTurnWaitPerPassMs = kIdleSleepMs * kIdleSleepsPerPass;
// Between two tries at a turn that another writer holds: it holds it for one batch.
const DWORD kTurnRetryMs = 5;
// Kept while the log cannot be had or written; beyond that the oldest go.
const size_t kMaxHeldRecords = 10000;
// Passes in a row that waited in vain for the turn before the kept records are bounded: the
// copies of a busy program may each hold it for a while, a process that keeps it does not.
const int kTurnlessPassesBeforeBound = 2;
// How long a stopping writer goes on trying, for a log it cannot have or while memory is short:
// 5 s, in pauses.
const int kPausesWaitingAtStop = 50;

}  // namespace

void Logger::Run() {
    writerRole.Claim();  // this is the writer thread
    // Pauses since the stop was asked for; when they run out, what is left goes, as at exit.
    int pausesAtStop = 0;
    for (;;) {
        const bool stopping = stopRequested;
        if (stopping && batch.Empty() && QueuedRecordCount() == 0) break;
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
    for (; !batch.Empty() && pausesAtStop < kPausesWaitingAtStop; ++pausesAtStop) {
        try {
            Pause();
            // The pause between tries is the wait for another writer's turn here.
            WriteBatch(0);
        } catch (const std::exception&) {
        }
    }
    // The writer that comes next, perhaps in another process, may have the file now.
    logFile->Close();
    // A stopped writer leaves no spare blocks behind, its own or those it handed the producers;
    // they are freed here, outside the lock.
    RecordQueue::Spares writersSpares = batch.TakeSpares();
    RecordQueue::Spares producersSpares;
    CriticalSectionGuard guard(queueLock);
    producersSpares = records.TakeSpares();
}

void Logger::WritePass() {
    LoadSettings();
    TakeQueuedRecords();
    WriteBatch(kTurnWaitPerPassMs);
    IdleWait();
}

void Logger::TakeQueuedRecords() {
    RecordQueue::Spares unneeded;  // freed once the lock is let go: producers never wait for it
    CriticalSectionGuard guard(queueLock);
    // Behind the left-overs of an earlier pass; blocks change hands, nothing is copied or made.
    batch.Splice(records);
    // The blocks the last pass emptied take the producers' next records; the spares handed over
    // before, which the producers left alone for a whole pass, are not needed. So a steady flow
    // reuses its blocks, and what a burst took returns two passes after it was written. One
    // spare stays in any case.
    unneeded = records.TakeSpares(batch.SpareCount() == 0 ? 1 : 0);
    batch.MoveSparesTo(records);
}

void Logger::WriteBatch(DWORD turnWaitMs) {
    if (batch.Empty()) return;
    // Dropped at the writer, without opening the file.
    if (levelMask == 0 || categoryMask == 0) {
        batch.Clear();
        return;
    }
    RecordOutcome outcome = WriteBatchInTurn();
    // Another copy of the program appends just now, for one batch: tried again after a short
    // pause rather than a whole pass later, while producers go on queueing.
    for (DWORD waited = 0; outcome == RecordOutcome::kTurnTaken && waited < turnWaitMs; waited += kTurnRetryMs) {
        TimeService->Sleep(kTurnRetryMs);
        outcome = WriteBatchInTurn();
    }
    switch (outcome) {
        case RecordOutcome::kBuffered:
            turnlessPasses = 0;
            return;
        case RecordOutcome::kDropped:
            // One open of a log that cannot be had costs the whole batch, not one try a record.
            batch.Clear();
            return;
        case RecordOutcome::kTurnTaken:
            if (++turnlessPasses < kTurnlessPassesBeforeBound) return;
            break;
        case RecordOutcome::kKept:
            break;
    }
    while (batch.Size() > kMaxHeldRecords) batch.Pop();
}

Logger::RecordOutcome Logger::WriteBatchInTurn() {
    // A turn at the file lasts one batch at most, so that the writers of other processes append
    // between this writer's passes. On every way out of the batch, an exception after a write
    // included, the records whose lines the file has written leave the batch, and then the turn
    // ends: a record leaves only once its line is in the file, and none is written twice.
    struct EndTurnOnExit {
        RecordQueue& batch;
        LogFile& file;
        ~EndTurnOnExit() {
            // What is left over is the start of a line that a short write tore: the line is
            // written again whole after the reopen.
            batch.PopLines(static_cast<size_t>(file.TakeWrittenLineBytes()));
            file.EndTurn();
        }
    } endTurn{batch, *logFile};

    // Written outside the lock: producers never wait for the file. The lines stay in the batch
    // while the file writes them.
    for (RecordQueue::Position at = batch.Begin(); at != batch.End(); at = batch.Next(at)) {
        const RecordOutcome outcome = WriteRecord(batch.LineAt(at));
        // A file that could not be opened, or not had now, has written no line of this batch.
        if (outcome != RecordOutcome::kBuffered) return outcome;
    }
    return logFile->Flush() ? RecordOutcome::kBuffered : RecordOutcome::kKept;
}

size_t Logger::QueuedRecordCount() {
    CriticalSectionGuard guard(queueLock);
    return records.Size();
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

Logger::RecordOutcome Logger::WriteRecord(std::string_view line) {
    if (!logFile->IsOpen()) {
        switch (logFile->Open()) {
            case LogFile::OpenResult::kOpened:
                break;
            case LogFile::OpenResult::kHeldByAnotherProcess:
                // Logging stays on; the record waits for the file.
                return RecordOutcome::kKept;
            case LogFile::OpenResult::kFailed:
                // Producers stop queueing until the next settings load switches logging on again.
                enabled = false;
                return RecordOutcome::kDropped;
        }
    }

    // Another writer appends or cuts just now.
    if (!logFile->TakeTurn()) return RecordOutcome::kTurnTaken;
    if (!truncationDisabled) TruncateLogFile(line.size());
    // A failed write closes the file and keeps the record, for the next try after the reopen.
    return logFile->AppendLine(line.data(), line.size()) ? RecordOutcome::kBuffered : RecordOutcome::kKept;
}

void Logger::TruncateLogFile(size_t lineBytes) { logFile->TruncateIfFull(lineBytes); }

}  // namespace UtilsLib
