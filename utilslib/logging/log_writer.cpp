#include "utilslib/logging/log_writer.h"

#include "utilslib/runtime/time_service.h"

namespace UtilsLib {
namespace {

// Between two tries at a turn that another writer holds: it holds it for one batch.
const DWORD kTurnRetryMs = 5;
// Kept while the log cannot be had or written; beyond that the oldest go.
const size_t kMaxHeldRecords = 10000;
// How long the writer that holds the turn may go without progress (the file neither grew nor
// shrank) before the records kept waiting for it are bounded. A legitimate turn writes a batch,
// or cuts the file: it grows the file at the disk's pace, and a cut (reading and writing 50 MiB
// with a flush) takes seconds even on a slow share. A writer that keeps the turn without writing
// has stopped short (its process hangs, or its disk is full).
const ULONGLONG kStalledTurnMs = 60 * 1000;

}  // namespace

RecordQueue::Spares LogWriter::TakeFrom(RecordQueue& queue, bool trimSpares) {
    // Behind the left-overs of an earlier pass; blocks change hands, nothing is copied or made.
    batch.Splice(queue);
    if (!trimSpares) {
        batch.MoveSparesTo(queue);
        return RecordQueue::Spares();
    }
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
    if (outcome != RecordOutcome::kTurnTaken) watchingTurn = false;
    switch (outcome) {
        case RecordOutcome::kBuffered:
            return Outcome::kWritten;
        case RecordOutcome::kDropped:
            // One open of a log that cannot be had costs the whole batch, not one try a record.
            batch.Clear();
            return Outcome::kDropped;
        case RecordOutcome::kTurnTaken:
            if (!TurnHolderStalled()) return Outcome::kKept;
            break;
        case RecordOutcome::kKept:
            break;
    }
    while (batch.Size() > kMaxHeldRecords) batch.Pop();
    return Outcome::kKept;
}

bool LogWriter::TurnHolderStalled() {
    // A size that cannot be measured counts as no progress, as does the same size again.
    ULONGLONG end = 0;
    const bool measured = file.MeasureEnd(&end);
    const ULONGLONG now = file.Calls().tickCount();
    if (!watchingTurn || (measured && end != watchedEnd)) {
        watchingTurn = true;
        watchedEnd = end;
        stalledSince = now;
        return false;
    }
    return now - stalledSince >= kStalledTurnMs;
}

RecordQueue::Spares LogWriter::Close() {
    RecordQueue::Spares spares = Park();
    // The writer that comes next, perhaps in another process, may have the file now.
    file.Close();
    return spares;
}

RecordQueue::Spares LogWriter::Park() {
    // The last line says how many lines the ceiling cost, if any; it leaves the turn to the others.
    file.ReportLostRecords();
    return batch.TakeSpares();
}

LogWriter::RecordOutcome LogWriter::WriteInTurn(bool truncationDisabled) {
    // A turn at the file lasts one batch at most, so that the writers of other processes append
    // between this writer's passes. Written outside the queue's lock: producers never wait for
    // the file. The lines stay in the batch while the file writes them.
    RecordOutcome outcome = RecordOutcome::kBuffered;
    try {
        RecordQueue::Position at = batch.Begin();
        while (at != batch.End() && outcome == RecordOutcome::kBuffered) {
            // The lines that follow each other in one block, a run's worth, go to the file
            // together while no line's own checks could stop one of them: in a turn, far below
            // the cut and the ceiling, with no lost lines to report. Else line by line, which
            // also opens the file and takes the turn.
            RecordQueue::Position runEnd;
            const std::string_view run = batch.LinesFrom(at, LogFile::kMaxRunBytes, &runEnd);
            if (file.TakesLinesWhole(run.size(), !truncationDisabled)) {
                outcome = file.AppendLines(run.data(), run.size()) ? RecordOutcome::kBuffered : RecordOutcome::kKept;
                at = runEnd;
                continue;
            }
            for (; at != runEnd && outcome == RecordOutcome::kBuffered; at = batch.Next(at)) {
                // A file that could not be opened, or not had now, has written no line of this batch.
                outcome = WriteRecord(batch.LineAt(at), truncationDisabled);
            }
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

    // Another writer appends or cuts just now; or the file system keeps no locks, so that the
    // copies of a program could not take turns: the log is not written there.
    if (!file.TakeTurn()) return file.KeepsNoLocks() ? RecordOutcome::kDropped : RecordOutcome::kTurnTaken;
    switch (file.MakeRoom(line.size(), !truncationDisabled)) {
        case LogFile::Room::kFits:
            break;
        case LogFile::Room::kFull:
            // The file cannot be cut and stands at the ceiling: the record is counted as lost.
            file.LoseLine(line.size());
            return RecordOutcome::kBuffered;
        case LogFile::Room::kRunNotWritten:
            // A failed write keeps the record, for the next try (after a reopen): no later line
            // of the batch may go to the file before it.
            return RecordOutcome::kKept;
    }
    return file.AppendLine(line.data(), line.size()) ? RecordOutcome::kBuffered : RecordOutcome::kKept;
}

}  // namespace UtilsLib
