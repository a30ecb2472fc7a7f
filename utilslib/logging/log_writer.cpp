#include "utilslib/logging/log_writer.h"

#include "utilslib/runtime/time_service.h"

namespace UtilsLib {
namespace {

// Between two tries at a turn that another writer holds: it holds it for one batch.
const DWORD kTurnRetryMs = 5;
// Kept while the log cannot be had or written; beyond that the oldest go.
const size_t kMaxHeldRecords = 10000;
// Passes in a row that waited in vain for the turn before the kept records are bounded: the
// copies of a busy program may each hold it for a while, a process that keeps it does not.
const int kTurnlessPassesBeforeBound = 2;

}  // namespace

RecordQueue::Spares LogWriter::TakeFrom(RecordQueue& queue) {
    // Behind the left-overs of an earlier pass; blocks change hands, nothing is copied or made.
    batch.Splice(queue);
    // The blocks the last pass emptied take the producers' next records; the spares handed over
    // before, which the producers left alone for a whole pass, are not needed. So a steady flow
    // reuses its blocks, and what a burst took returns two passes after it was written.
    RecordQueue::Spares unneeded = queue.TakeSpares(batch.SpareCount() == 0 ? 1 : 0);
    batch.MoveSparesTo(queue);
    return unneeded;
}

LogWriter::Outcome LogWriter::Write(DWORD turnWaitMs, bool truncationDisabled) {
    if (batch.Empty()) {
        // A torn line keeps the turn until its line end lands: tried on every pass.
        EndTurn();
        return Outcome::kWritten;
    }
    RecordOutcome outcome = WriteInTurn(truncationDisabled);
    // Another copy of the program appends just now, for one batch: tried again after a short
    // pause rather than a whole pass later, while producers go on queueing.
    for (DWORD waited = 0; outcome == RecordOutcome::kTurnTaken && waited < turnWaitMs; waited += kTurnRetryMs) {
        TimeService->Sleep(kTurnRetryMs);
        outcome = WriteInTurn(truncationDisabled);
    }
    switch (outcome) {
        case RecordOutcome::kBuffered:
            turnlessPasses = 0;
            return Outcome::kWritten;
        case RecordOutcome::kDropped:
            // One open of a log that cannot be had costs the whole batch, not one try a record.
            batch.Clear();
            return Outcome::kDropped;
        case RecordOutcome::kTurnTaken:
            if (++turnlessPasses < kTurnlessPassesBeforeBound) return Outcome::kKept;
            break;
        case RecordOutcome::kKept:
            break;
    }
    while (batch.Size() > kMaxHeldRecords) batch.Pop();
    return Outcome::kKept;
}

RecordQueue::Spares LogWriter::Close() {
    // The writer that comes next, perhaps in another process, may have the file now.
    file.Close();
    return batch.TakeSpares();
}

LogWriter::RecordOutcome LogWriter::WriteInTurn(bool truncationDisabled) {
    // A turn at the file lasts one batch at most, so that the writers of other processes append
    // between this writer's passes. Written outside the queue's lock: producers never wait for
    // the file. The lines stay in the batch while the file writes them.
    RecordOutcome outcome = RecordOutcome::kBuffered;
    try {
        for (RecordQueue::Position at = batch.Begin(); at != batch.End() && outcome == RecordOutcome::kBuffered;
             at = batch.Next(at)) {
            // A file that could not be opened, or not had now, has written no line of this batch.
            outcome = WriteRecord(batch.LineAt(at), truncationDisabled);
        }
        if (outcome == RecordOutcome::kBuffered && !file.Flush()) outcome = RecordOutcome::kKept;
    } catch (...) {
        EndTurn();  // memory ran out in a cut, after part of the batch was written
        throw;
    }
    EndTurn();
    return outcome;
}

void LogWriter::EndTurn() {
    // The one place where records leave the batch once written: only once their lines are in the
    // file, and never twice. What is left over is the start of a line that a short write tore:
    // that line is written again whole.
    batch.PopLines(static_cast<size_t>(file.TakeWrittenLineBytes()));
    file.EndTurn();
}

LogWriter::RecordOutcome LogWriter::WriteRecord(std::string_view line, bool truncationDisabled) {
    if (!file.IsOpen()) {
        switch (file.Open()) {
            case LogFile::OpenResult::kOpened:
                break;
            case LogFile::OpenResult::kHeldByAnotherProcess:
                return RecordOutcome::kKept;  // the record waits for the file
            case LogFile::OpenResult::kFailed:
                return RecordOutcome::kDropped;
        }
    }

    // Another writer appends or cuts just now.
    if (!file.TakeTurn()) return RecordOutcome::kTurnTaken;
    // A failed write keeps the record, for the next try (after a reopen): no later line of the
    // batch may go to the file before it.
    if (!truncationDisabled && !TruncateLogFile(line.size())) return RecordOutcome::kKept;
    return file.AppendLine(line.data(), line.size()) ? RecordOutcome::kBuffered : RecordOutcome::kKept;
}

}  // namespace UtilsLib
