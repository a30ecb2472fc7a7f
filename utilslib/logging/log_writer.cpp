#include <exception>

#include "utilslib/logging/log_file.h"
#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"

namespace UtilsLib {
namespace {

const DWORD kIdleSleepMs = 100;
const DWORD kIdleSleepsPerPass = 3;
// Kept while the log cannot be had or written; beyond that the oldest go.
const size_t kMaxHeldRecords = 10000;
// How long a stopping writer waits for a log it cannot have: 5 s, in pauses.
const int kPausesWaitingAtStop = 50;

}  // namespace

void Logger::Run() {
    writerRole.Claim();  // this is the writer thread
    for (;;) {
        const bool stopping = stopRequested;
        if (stopping && batch.Empty() && QueuedRecordCount() == 0) break;
        try {
            WritePass();
        } catch (const std::exception&) {
            // Memory ran short somewhere in the pass. Nothing is lost: what was not written is
            // still in the batch or the queue, and the pause gives the process room to recover.
            TimeService->Sleep(kIdleSleepMs);
            continue;
        }
        // A pass begun after the stop was asked for took every record queued before it. Records
        // that producers go on queueing meanwhile do not hold the stop up for ever.
        if (stopping) break;
    }

    // What is left is waiting for a log it cannot have just now; give it a little longer.
    for (int pause = 0; !batch.Empty() && pause < kPausesWaitingAtStop; ++pause) {
        try {
            Pause();
            WriteBatch();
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
    WriteBatch();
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

void Logger::WriteBatch() {
    if (batch.Empty()) return;
    // Dropped at the writer, without opening the file.
    if (levelMask == 0 || categoryMask == 0) {
        batch.Clear();
        return;
    }
    WriteBatchInTurn();
    while (batch.Size() > kMaxHeldRecords) batch.Pop();
}

void Logger::WriteBatchInTurn() {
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
    RecordQueue::Position at = batch.Begin();
    while (at != batch.End()) {
        const RecordOutcome outcome = WriteRecord(batch.LineAt(at));
        if (outcome == RecordOutcome::kKept) break;
        if (outcome == RecordOutcome::kDropped) {
            // A file that could not be opened has written no line of this batch: the dropped
            // record is the oldest.
            batch.Pop();
            at = batch.Begin();
            continue;
        }
        at = batch.Next(at);
    }
    logFile->Flush();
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

    // Another writer appends or cuts just now: the record waits, as for a held file.
    if (!logFile->TakeTurn()) return RecordOutcome::kKept;
    if (!truncationDisabled) TruncateLogFile(line.size());
    // A failed write closes the file and keeps the record, for the next try after the reopen.
    return logFile->AppendLine(line.data(), line.size()) ? RecordOutcome::kBuffered : RecordOutcome::kKept;
}

void Logger::TruncateLogFile(size_t lineBytes) { logFile->TruncateIfFull(lineBytes); }

}  // namespace UtilsLib
