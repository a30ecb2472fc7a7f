#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "utilslib/logging/file_range_lock.h"
#include "utilslib/logging/log_file_calls.h"
#include "utilslib/logging/log_file_cut.h"
#include "utilslib/logging/log_file_io.h"
#include "utilslib/logging/loss_report.h"
#include "utilslib/runtime/dcheck.h"

namespace UtilsLib {

// The logger's file: a plain file of its own, opened on first use, shared with the writers of
// other processes that log to it, appended to a run of whole lines at a time, and kept
// below 1 GiB by cutting it in place to a dated marker and its newest 50 MiB. While it cannot be
// cut (another process maps it, say), it never passes kCeilingBytes: lines that would take it
// there are counted as lost instead, and a line in the marker's style says how many, once lines
// can be written again.
//
// Writers take turns: a writer appends, and cuts, only while it holds its turn (a lock on one
// byte far beyond any data), each time at the end of the file as it finds it then; a file whose
// last byte is not a line end (another writer's line torn by a failed write) gets its line end
// first. A writer that finds the turn or the file taken writes nothing and tries again later. No
// other lock is taken, so a reader's locks elsewhere in the file never hold a cut off.
//
// Lines are handed to the file a run at a time: lines that lie back to back in the caller's
// memory gather into one run of up to 64 KiB until the next line is not the one right after it,
// a cut is due, or the writer flushes; then the run is copied into the file's write buffer and
// goes to the file with one WriteFile, hundreds of lines, never part of a line without the rest.
// The caller keeps each line where it is until TakeWrittenLineBytes() says it reached the file,
// and a run that is dropped (a failed write, the end of a turn) costs nothing but the writing of
// those lines again.
//
// A cut never closes, deletes or makes the file again: a reader that holds it keeps seeing the
// same file, and a process that ends at any point of a cut leaves the newest bytes in it.
//
// docs/logging.md defines the terms: the turn, a run, a torn line, a cut, the ceiling. The parts:
// LogFileOpener opens and refuses, LogFileIo reads and writes (bounded at the process's end),
// LogFileCut cuts, LossReport counts and words what the ceiling lost; FileRangeLock is the turn.
// Every system call a test stands in for goes through one LogFileCalls table.
//
// Thread safety: none, except OpenError(); the logger's writer thread alone uses it.
class LogFile {
public:
    enum class OpenResult {
        kOpened,
        kHeldByAnotherProcess,  // a sharing violation: a program that does not share it holds the file
        kFailed,                // no name, no folder, no right to it, or not a plain file of its own
    };

    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Names the file; takes effect at the next open.
    void SetPath(const std::string& newPath) { path = newPath; }
    bool IsOpen() const { return io.IsOpen(); }
    // The calls this file makes; its owner's clock is the same table's tickCount.
    const LogFileCalls& Calls() const { return calls; }

    // Closes the file if open, then opens it as LogFileOpener says: for reading and writing
    // (others may read and write it too, but not delete it), creating it and its folders when
    // they are missing, without following a link. Returns kFailed, with nothing written, for a
    // device, a directory, a symbolic link or mount point (a reparse point that names another
    // file) or a hard link. A file that another kind of reparse point marks (deduplicated,
    // compressed, a cloud placeholder) is opened again through the system's filters, and taken
    // when that is the same file.
    [[nodiscard]] OpenResult Open();
    // Returns 0 once Open() has returned kOpened, or before any try; otherwise the Win32 error
    // code of why the last try could not have the file (the folder's or the open's own error,
    // ERROR_CANT_ACCESS_FILE for a file refused, ERROR_NOT_SUPPORTED once TakeTurn() found the
    // file system keeping no locks). Thread-safe, unlike the rest of the class.
    DWORD OpenError() const { return openError.load(std::memory_order_relaxed); }
    // Closes the file, ending the turn: a torn line is ended first where it can be.
    void Close();

    // Takes this writer's turn at appending, unless it holds it already, and moves to the end
    // of the file as the other writers left it; when the file's last byte is not a line end, the
    // next write ends that line first. That byte is read unless the file still ends where this
    // writer's last turn left it (no writer appended or cut since): then it is that turn's line
    // end. Returns false while another writer has it, or when the file system grants no locks at
    // all (KeepsNoLocks()).
    [[nodiscard]] bool TakeTurn() { return turnTaken || TakeTurnNow(); }
    // Returns whether the file system (a redirector, a NAS) granted no lock: no turn can ever be
    // had on it.
    bool KeepsNoLocks() const { return keepsNoLocks; }
    // Returns false when the file is closed or the system cannot say; otherwise the file's size as
    // the system reports it now, in *end; turn or no turn.
    [[nodiscard]] bool MeasureEnd(ULONGLONG* end) const { return io.MeasureEnd(end); }
    // Lets the other writers append again. A run not yet written is dropped: flush first. While
    // part of a line lies in the file without its line end, the turn is kept, so that no other
    // writer's line is glued to it; the next flush, or the next EndTurn(), ends it first.
    void EndTurn();

    // While held, no cut starts: the file is left to grow up to the ceiling, and lines beyond it
    // are counted as lost. A cut takes 50 MiB of memory, which a pass at a crash must not ask for.
    void HoldCuts(bool held) { cut.Hold(held); }
    // For the process's end: from now on no cut starts, and every read and write of the file, and
    // the turn's lock, wait at most until deadline (a GetTickCount64 value; see LogFileIo). A
    // turn, once had, is kept until the process ends. What stays synchronous: letting go of a lock
    // that a thread the system ended held, the size query, the move to the end; and every call
    // where the second handle could not be had.
    void EndBy(ULONGLONG deadline);

    // Lets the turn go, writing nothing, and drops the run: for a writer whose thread the system
    // ended in the middle of a turn, whose position in the file is unknown. The next turn moves
    // to the file's real end.
    void ForgetTurn() {
        runBytes = 0;
        turnLock.Unlock();
        turnTaken = false;
        endIsOwn = false;
    }

    // Whether a line may be added now.
    enum class Room {
        kFits,           // add it
        kFull,           // it would take the file past the ceiling, which cannot be cut: LoseLine()
        kRunNotWritten,  // the run, or the line about lost ones, could not be written (see Flush):
                         // the line is not to be added now
    };
    // In a turn, before each line of lineBytes (at most kMaxLineBytes); returns whether it may be
    // added. With truncate: when the line would take the file (the run not yet written included)
    // to 1 GiB or more, writes the run and cuts the file in place (LogFileCut says how, and when
    // a cut that could not finish is tried again). A line that would take the file within
    // kNoticeRoomBytes of kCeilingBytes returns kFull, the run written first. Whether or not it
    // truncates: lines lost since the last line written are reported with a line of their own
    // before the next line that fits.
    [[nodiscard]] Room MakeRoom(size_t lineBytes, bool truncate) {
        UTILSLIB_DCHECK(turnTaken && lineBytes <= kMaxLineBytes);
        if (FarFromLimits(lineBytes, truncate)) return Room::kFits;
        return MakeRoomSlowly(lineBytes, truncate);
    }
    // Returns whether lines of `bytes` in all, whole and back to back, may be added at once with
    // AppendLines(): in a turn, with no lost lines to report, and (with truncate) so far below
    // 1 GiB that MakeRoom() would return kFits for each of them in turn.
    bool TakesLinesWhole(size_t bytes, bool truncate) const { return turnTaken && FarFromLimits(bytes, truncate); }
    // In a turn, after MakeRoom() returned kFull: the line is counted as handled, as if written,
    // and as lost.
    void LoseLine(size_t bytes) {
        UTILSLIB_DCHECK(turnTaken && runBytes == 0);
        writtenLineBytes += bytes;
        losses.Count();
    }
    // Returns the lines lost since the last report.
    ULONGLONG LostRecords() const { return losses.Lost(); }
    // Writes the line about lost lines, if any, in a turn of its own if it can have one; the
    // last thing a writer does before it closes the file for good.
    void ReportLostRecords();

    // In a turn: adds a line (a record and its "\r\n", at most kMaxLineBytes) to the run, writing
    // the run first when the line does not follow it in memory or would take it past
    // kMaxRunBytes. The line's bytes must stay where they are until they are written. Returns
    // false when that write failed (see Flush), and without the turn; the line is not taken then.
    [[nodiscard]] bool AppendLine(const char* line, size_t bytes) {
        UTILSLIB_DCHECK(bytes <= kMaxLineBytes);
        return AppendLines(line, bytes);
    }
    // AppendLine() for whole lines that lie back to back, at most kMaxRunBytes in all, which
    // TakesLinesWhole() took: they join the run, or start the next, together.
    [[nodiscard]] bool AppendLines(const char* lines, size_t bytes) {
        UTILSLIB_DCHECK(bytes <= kMaxRunBytes);
        if (!turnTaken) return false;
        if (runBytes != 0 && (lines != runStart + runBytes || runBytes + bytes > kMaxRunBytes) && !Flush()) {
            return false;
        }
        if (runBytes == 0) runStart = lines;
        runBytes += bytes;
        return true;
    }

    // In a turn: hands the run to the file with one write at its end, through the write buffer.
    // Returns whether the whole run is in the file. A write that fails, or writes less, drops the
    // run and closes the file, so that the next line opens and measures it afresh; the part of a
    // line that did land is ended with a line end first. When that line end cannot be written
    // either, the file stays open and the turn held until it can.
    [[nodiscard]] bool Flush();

    // Returns how many bytes of the lines added reached the file since the last call, in the order
    // they were added: whole lines, and perhaps the start of one that a short write tore (that line is
    // to be written again whole).
    ULONGLONG TakeWrittenLineBytes() {
        const ULONGLONG written = writtenLineBytes;
        writtenLineBytes = 0;
        return written;
    }

    // Returns what the file holds: its size when the turn began, plus every byte written since. A
    // run not yet written is not counted.
    ULONGLONG Size() const { return io.Size(); }

    static constexpr ULONGLONG kTruncationThresholdBytes = LogFileCut::kTruncationThresholdBytes;  // 1 GiB
    static constexpr DWORD kKeptBytes = LogFileCut::kKeptBytes;                                    // 50 MiB
    static constexpr ULONGLONG kCeilingBytes = LogFileCut::kCeilingBytes;                          // 1 GiB + 100 MiB
    static constexpr ULONGLONG kNoticeRoomBytes = LogFileCut::kNoticeRoomBytes;
    static constexpr size_t kMaxLineBytes = 4096;  // a record and its line end
    // The most one write carries: the write buffer's size. The run is copied into the buffer
    // rather than handed to the file where it lies: a write from freshly filled memory is far
    // slower than one from memory written before (docs/logging.md has the figures), and the
    // queue's blocks are always fresh. Larger writes gain little once the buffer is warm.
    static constexpr size_t kMaxRunBytes = LogFileIo::kBufferBytes;

private:
    friend struct LogFileTestAccess;

    // TakeTurn() when the turn is not held yet.
    bool TakeTurnNow();
    // No lost lines to report, and lines of `bytes` added to the run stay below where a cut is due.
    bool FarFromLimits(size_t bytes, bool truncate) const {
        return losses.Lost() == 0 && (!truncate || io.Size() + runBytes + bytes < kTruncationThresholdBytes);
    }
    Room MakeRoomSlowly(size_t lineBytes, bool truncate);
    // Writes data (not lines of the batch) in a turn, as Flush() writes a run: returns whether
    // all of it landed, and on failure ends a torn part and closes the file.
    bool WriteOwnLine(const char* data, size_t length);
    // The one write of lines (of the batch, or the writer's own), with the failure handling of
    // Flush().
    bool WriteLines(const char* data, size_t length, bool batchLines);
    bool WriteLossReport();
    // Writes the line end that a torn line lacks, if one does; returns whether no line is torn.
    bool EndTornLine();

    std::string path;
    // The calls this file makes; the system's unless a test put stand-ins here. Declared before
    // the parts that refer to it.
    LogFileCalls calls = SystemLogFileCalls();
    // The handle, the count of what the file holds, and the bounded I/O of the process's end.
    LogFileIo io{calls};
    LogFileCut cut{io};
    LossReport losses;
    bool keepsNoLocks = false;
    // What OpenError() returns; read by other threads.
    std::atomic<DWORD> openError{ERROR_SUCCESS};
    // The turn, while this writer holds it; released before the handle closes.
    FileRangeLock turnLock;
    bool turnTaken = false;
    // The turn was let go with the file ending at io.Size(), a line end last (or empty), and the
    // handle positioned there: while the file still ends there, no writer has written since.
    bool endIsOwn = false;
    // Part of a line landed without its end; the next write ends it first, and the turn is kept
    // meanwhile. Outlives a reopen.
    bool lineTorn = false;
    // Lines waiting for the next write, whole, back to back in the caller's memory.
    const char* runStart = nullptr;
    size_t runBytes = 0;
    // Bytes of the lines added that were written since TakeWrittenLineBytes() last returned.
    ULONGLONG writtenLineBytes = 0;
};

}  // namespace UtilsLib
