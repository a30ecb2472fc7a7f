#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "utilslib/logging/log_file.h"
#include "utilslib/logging/record_queue.h"

namespace UtilsLib {

// The logger's back end: the log file, the batch (the records taken from the logger's queue
// whose lines the file has not written yet) and the blocks the batch has emptied.
//
// Each pass of the logger's writer thread moves the queue behind the batch (TakeFrom) and hands
// the batch to the file (Write): in one turn at the file, a run of up to 64 KiB of lines with
// each write, straight from the queue's blocks. A record leaves the batch only once the file has
// written its line, and never twice: that rule is kept in one place, EndTurn(). What cannot be
// written now stays for the next pass.
//
// Thread safety: none. The logger's writer thread uses it while it runs; its owner before it
// starts and after it stops.
class LogWriter {
public:
    // What became of a batch handed to Write().
    enum class Outcome {
        kWritten,  // every line is in the file
        kKept,     // not written now (the file is held, another writer keeps the turn, a write
                   // failed); the batch waits for the next pass
        kDropped,  // the file cannot be opened, or is refused: the batch is gone
    };

    LogWriter() = default;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Names the log file; takes effect at the next open.
    void SetPath(const std::string& path) { file.SetPath(path); }
    // Opens the file now, unless it is open, rather than for the first record. Returns false when
    // it cannot be opened or is refused; a file that another program holds is tried again later.
    [[nodiscard]] bool OpenAhead() { return file.IsOpen() || file.Open() != LogFile::OpenResult::kFailed; }
    bool Empty() const { return batch.Empty(); }
    // Why the file could not be had at the last try, or 0: see LogFile::OpenError(). Thread-safe.
    DWORD OpenError() const { return file.OpenError(); }

    // With the lock that guards `queue` held: moves every record of the queue behind the batch's
    // (blocks change hands, nothing is copied), hands the queue the blocks the batch emptied, and
    // returns the queue's spares that went unused for a whole pass, to be freed once the lock is
    // let go. One spare stays in any case, so a steady flow reuses its blocks. With trimSpares
    // false no spare is returned: nothing is to be freed (the heap may be held, at a crash).
    [[nodiscard]] RecordQueue::Spares TakeFrom(RecordQueue& queue, bool trimSpares = true);

    // Writes the batch front to back in one turn at the file; while another writer has the
    // turn, tries again every few milliseconds for up to turnWaitMs. While the writer that holds
    // the turn makes progress (the file grows or is cut) every record is kept; once it has made
    // none for a minute, and while the file is held or a write fails, at most the newest 10 000.
    // With truncationDisabled the file is never cut. A file system that keeps no locks drops
    // the batch (kDropped), as a log that cannot be opened does.
    Outcome Write(DWORD turnWaitMs, bool truncationDisabled);
    // Drops every record of the batch, writing nothing but the line end that a torn line may
    // still lack.
    void Drop() {
        batch.Clear();
        EndTurn();
    }

    // Once the system has ended every other thread (ExitProcess), the writer's and the producers'
    // wherever they were: makes the batch and `queue` whole again without their lock, moves the
    // queue behind the batch (each record once, also when a TakeFrom() was ended half-way), lets
    // the records whose lines the file wrote leave the batch, and drops the run in hand; the next
    // turn measures the file afresh. A write that the end cut short leaves its lines in the batch,
    // so that they may reach the file twice, never not at all. Allocates and frees nothing.
    void RecoverAfterThreadsEnded(RecordQueue& queue) {
        batch.JoinAfterThreadsEnded(queue);
        batch.PopLines(static_cast<size_t>(file.TakeWrittenLineBytes()));
        file.ForgetTurn();
    }

    // While `held`, no cut of the file starts (see LogFile::HoldCuts).
    void HoldCuts(bool held) { file.HoldCuts(held); }
    // For the process's end: every later read and write of the file waits at most until deadline
    // (see LogFile::EndBy).
    void EndBy(ULONGLONG deadline) { file.EndBy(deadline); }

    // Closes the file, letting the other writers have it, and returns every spare block.
    [[nodiscard]] RecordQueue::Spares Close();
    // As Close(), but the file stays open, for what the process's end may still write.
    [[nodiscard]] RecordQueue::Spares Park();

private:
    friend struct LoggerTestAccess;

    // What became of one record's line handed to WriteRecord.
    enum class RecordOutcome {
        kBuffered,   // its line joins the run the file writes next, behind the records before it
        kDropped,    // the file cannot be opened: the record is gone
        kKept,       // not written now (a program that does not share the file holds it, a write failed)
        kTurnTaken,  // not written now: another writer appends just now
    };

    // One turn at the file: every record that can be written now, front to back; then EndTurn().
    // Returns kBuffered once every line is in the file, or why it stopped.
    RecordOutcome WriteInTurn(bool truncationDisabled);
    // Writes one record's line (the record and its "\r\n", as queued): opens the file if need be,
    // cuts it first when the line would take it to 1 GiB (unless truncationDisabled), and adds the
    // line to the run the file writes next. The line must stay where it is until the file has
    // written it.
    RecordOutcome WriteRecord(std::string_view line, bool truncationDisabled);
    // After a pass that waited in vain for the turn: whether the writer that holds it has made
    // no progress for kStalledTurnMs.
    // Its clock is the file's calls' tickCount (LogFileCalls), where a test's clock stands in.
    bool TurnHolderStalled();
    // The end of a turn, however it ends: the records whose lines the file has written leave the
    // batch, and the file's turn ends.
    void EndTurn();

    LogFile file;
    // Records taken from the queue whose lines are not yet in the file.
    RecordQueue batch;
    // While passes wait in vain for the turn: the file's end when it last moved, and when.
    bool watchingTurn = false;
    ULONGLONG watchedEnd = 0;
    ULONGLONG stalledSince = 0;
};

}  // namespace UtilsLib
