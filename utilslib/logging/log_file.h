#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "utilslib/logging/file_range_lock.h"
#include "utilslib/runtime/dcheck.h"
#include "utilslib/runtime/unique_any.h"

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
// Thread safety: none; the logger's writer thread alone uses it.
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
    bool IsOpen() const { return handle.IsValid(); }

    // Opens the file for reading and writing (others may read and write it too, but not delete
    // it), creating it when it is missing, and its folders when they are missing
    // (MakeLogFolders). The name is not followed when it is a link, and what
    // is opened is refused, and closed again, unless it is a plain disk file with no other name:
    // a device, a directory, a symbolic link or mount point (a reparse point that names another
    // file) or a hard link answers kFailed with nothing written. A file that another kind of
    // reparse point marks (deduplicated, compressed, a cloud placeholder) is opened again through
    // the system's filters, and taken when that is the same file.
    [[nodiscard]] OpenResult Open();
    // Returns 0 once Open() has answered kOpened, or before any try; otherwise the Win32 error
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
    // end. Answers false while another writer has it, or when the file system grants no locks at
    // all (KeepsNoLocks()).
    [[nodiscard]] bool TakeTurn() { return turnTaken || TakeTurnNow(); }
    // The file system (a redirector, a NAS) granted no lock: no turn can ever be had on it.
    bool KeepsNoLocks() const { return keepsNoLocks; }
    // The file's size as the system reports it now, or false; turn or no turn.
    [[nodiscard]] bool MeasureEnd(ULONGLONG* end) const;
    // Lets the other writers append again. A run not yet written is dropped: flush first. While
    // part of a line lies in the file without its line end, the turn is kept, so that no other
    // writer's line is glued to it; the next flush, or the next EndTurn(), ends it first.
    void EndTurn();

    // While held, no cut starts: the file is left to grow up to the ceiling, and lines beyond it
    // are counted as lost. A cut takes 50 MiB of memory, which a pass at a crash must not ask for.
    void HoldCuts(bool held) { cutsHeld = held; }
    // For the process's end: from now on no cut starts, and every read and write of the file, and
    // the turn's lock, go through a second handle, opened for overlapped I/O with the file, and
    // wait at most until deadline (a GetTickCount64 value). One that the system holds longer (a
    // share that stopped answering) is cancelled and abandoned, and no file work follows: its
    // buffer stays the system's until the process ends. A turn, once had, is kept until the
    // process ends. What stays synchronous: letting go of a lock that a thread the system ended
    // held, the size query, the move to the end; and every call where that handle could not be
    // had.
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
    // In a turn, before each line of lineBytes (at most kMaxLineBytes). With truncate: when the
    // line would take the file (the run not yet written included) to 1 GiB or more, writes the
    // run and cuts the file in place: the newest 50 MiB (ending at the file's real end) move
    // behind a marker at offset 0 that says "not truncated" until the file has been shortened,
    // and "was truncated" from then on; they are flushed to the disk before the shortening.
    // Until every byte of that is in hand (memory, the marker, the read) nothing is overwritten.
    // A cut that cannot finish, for whatever reason (memory, the read, a write, the flush, or the
    // shortening while another process maps the file) leaves the newest bytes in the file, every
    // byte beyond the first marker-and-kept bytes in place, and no marker that claims a cut; it
    // is not tried again through this handle before a further 50 MiB are in the file, or the line
    // would pass the ceiling; a cut that finishes ends that wait, and so does another writer's
    // cut. There a cut whose only missing step was the shortening is finished by trying that
    // alone again, once a turn; any other is tried again at most once a minute. A line that
    // would take the file within kNoticeRoomBytes of kCeilingBytes is refused (kFull), the run
    // written first. Whether or not it truncates: lines lost since the last line written are
    // reported with a line of their own before the next line that fits.
    [[nodiscard]] Room MakeRoom(size_t lineBytes, bool truncate) {
        UTILSLIB_DCHECK(turnTaken && lineBytes <= kMaxLineBytes);
        if (FarFromLimits(lineBytes, truncate)) return Room::kFits;
        return MakeRoomSlowly(lineBytes, truncate);
    }
    // Whether lines of `bytes` in all, whole and back to back, may be added at once with
    // AppendLines(): in a turn, with no lost lines to report, and (with truncate) so far below
    // 1 GiB that MakeRoom() would answer kFits for each of them in turn.
    bool TakesLinesWhole(size_t bytes, bool truncate) const { return turnTaken && FarFromLimits(bytes, truncate); }
    // In a turn, after MakeRoom() answered kFull: the line is counted as handled, as if written,
    // and as lost.
    void LoseLine(size_t bytes) {
        UTILSLIB_DCHECK(turnTaken && runBytes == 0);
        writtenLineBytes += bytes;
        if (lostRecords++ == 0) ::GetLocalTime(&firstLoss);
    }
    // Lines lost since the last report.
    ULONGLONG LostRecords() const { return lostRecords; }
    // Writes the line about lost lines, if any, in a turn of its own if it can have one; the
    // last thing a writer does before it closes the file for good.
    void ReportLostRecords();

    // In a turn: adds a line (a record and its "\r\n", at most kMaxLineBytes) to the run, writing
    // the run first when the line does not follow it in memory or would take it past
    // kMaxRunBytes. The line's bytes must stay where they are until they are written. Answers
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
    // Answers whether the whole run is in the file. A write that fails, or writes less, drops the
    // run and closes the file, so that the next line opens and measures it afresh; the part of a
    // line that did land is ended with a line end first. When that line end cannot be written
    // either, the file stays open and the turn held until it can.
    [[nodiscard]] bool Flush();

    // How many bytes of the lines added reached the file since the last call, in the order they
    // were added: whole lines, and perhaps the start of one that a short write tore (that line is
    // to be written again whole).
    ULONGLONG TakeWrittenLineBytes() {
        const ULONGLONG written = writtenLineBytes;
        writtenLineBytes = 0;
        return written;
    }

    // What the file holds: its size when the turn began, plus every byte written since. A run not
    // yet written is not counted.
    ULONGLONG Size() const { return size; }

    static const ULONGLONG kTruncationThresholdBytes = 0x40000000;  // 1 GiB
    static const DWORD kKeptBytes = 0x3200000;                      // 50 MiB
    // While truncation is on, no writer takes the file past this, whatever another process does.
    static const ULONGLONG kCeilingBytes = kTruncationThresholdBytes + 2ULL * kKeptBytes;  // 1 GiB + 100 MiB
    // Room kept below the ceiling for what a writer adds that is not a line of the batch: the
    // line about lost lines and a line end for a torn line.
    static const ULONGLONG kNoticeRoomBytes = 512;
    static const size_t kMaxLineBytes = 4096;  // a record and its line end
    // The most one write carries: the write buffer's size. The run is copied into the buffer
    // rather than handed to the file where it lies: a write from freshly filled memory is far
    // slower than one from memory written before (docs/logging.md has the figures), and the
    // queue's blocks are always fresh. Larger writes gain little once the buffer is warm.
    static const size_t kMaxRunBytes = 64 * 1024;

private:
    friend struct LogFileTestAccess;

    // Where a cut has got to; a test may end the process at each of these.
    enum class CutStep { kKeptBytesRead, kMarkerWritten, kKeptBytesWritten, kFileEnded };

    // What a cut came to.
    enum class CutOutcome { kNotDue, kCut, kUnfinished };
    // What the handle opened with the name not followed is.
    enum class FileKind {
        kPlain,    // a disk file, not a reparse point
        kMarked,   // a disk file that a reparse point marks for a filter (deduplication and the like)
        kRefused,  // anything else: a device, a directory, a link to another file
    };

    // TakeTurn() when the turn is not held yet.
    bool TakeTurnNow();
    // Whether the file's last byte is a line end (or the file is empty, or that byte cannot be
    // read); leaves the position at the end.
    bool EndsWithLineEnd();
    // No lost lines to report, and lines of `bytes` added to the run stay below where a cut is due.
    bool FarFromLimits(size_t bytes, bool truncate) const {
        return lostRecords == 0 && (!truncate || size + runBytes + bytes < kTruncationThresholdBytes);
    }
    Room MakeRoomSlowly(size_t lineBytes, bool truncate);
    // Whether a cut is to be tried now, for a line that would take the file to `held` + lineBytes.
    bool CutDue(ULONGLONG held, size_t lineBytes) const;
    // Writes data (not lines of the batch) in a turn, as Flush() writes a run: answers whether
    // all of it landed, and on failure ends a torn part and closes the file.
    bool WriteOwnLine(const char* data, size_t length);
    // The one write of lines (of the batch, or the writer's own), with the failure handling of
    // Flush().
    bool WriteLines(const char* data, size_t length, bool batchLines);
    bool WriteLossReport();
    // Writes the line end that a torn line lacks, if one does; answers whether no line is torn.
    bool EndTornLine();
    // The cut itself, once the file is full; lineBytes is the line that waits for it.
    void Truncate(size_t lineBytes);
    CutOutcome Cut(size_t lineBytes);
    // The last step of a cut: the file ends after the kept bytes, and the marker says so.
    CutOutcome Shorten();
    // Leaves the file as the unfinished cut left it, positioned at its real end, and backs off.
    void AbandonCut();
    // Opens the log's name with the given disposition and flags, through createFile.
    HANDLE OpenName(DWORD disposition, DWORD flags) const;
    FileKind KindOfOpenFile() const;
    // Opens a marked file again through its filter and keeps that handle when it is the same
    // file: kOpened; kFailed when it is another (or none), kHeldByAnotherProcess when it is held.
    OpenResult ReopenThroughFilters();
    // Whether two handles are open on the very same file: the same volume and file index.
    static bool SameFile(HANDLE first, HANDLE second);
    // Whether the open file has this one name, and is no directory.
    bool HasOneName() const;
    // Moves to the real end of the file and counts from there.
    void MoveToEnd();
    // One write of data at the current position, counted; true when all of it was written.
    bool Write(const char* data, DWORD length, DWORD* written);
    // Once EndBy() was called: one read or write at `offset` through the overlapped handle,
    // waited for until the deadline; `data` must stay where it is until the process ends. Returns
    // whether it completed, with the bytes it moved in *moved.
    bool TransferBeforeEnd(bool writing, char* data, DWORD length, ULONGLONG offset, DWORD* moved);
    bool WriteAll(const char* data, DWORD length) {
        DWORD written = 0;
        return Write(data, length, &written);
    }
    void ReachedCutStep(CutStep step) const {
        if (afterCutStep != nullptr) afterCutStep(step);
    }

    UniqueHandle handle;
    std::string path;
    ULONGLONG size = 0;
    // After a cut that could not finish: no new attempt through this handle before the file
    // holds this much. 0 once a cut has finished.
    ULONGLONG noCutBefore = 0;
    // When the last cut through this handle was tried (tickCount), and whether one was tried
    // since the file reached the ceiling.
    ULONGLONG lastCutTry = 0;
    bool cutTriedAtCeiling = false;
    // A cut that wrote and flushed the marker and the kept bytes but could not shorten the file:
    // the file's end it copied from, and where the kept bytes end. While the file still ends
    // there, the copy at its start is that end's newest bytes, and the shortening alone finishes
    // the cut. copiedEnd 0: none.
    ULONGLONG copiedEnd = 0;
    ULONGLONG copyLength = 0;
    bool shortenTriedThisTurn = false;
    // Lines lost to the ceiling since the last report, and when the first of them was.
    ULONGLONG lostRecords = 0;
    SYSTEMTIME firstLoss = {};
    bool keepsNoLocks = false;
    // What OpenError() answers; read by other threads.
    std::atomic<DWORD> openError{ERROR_SUCCESS};
    // The turn, while this writer holds it; released before the handle closes.
    FileRangeLock turnLock;
    bool turnTaken = false;
    // The turn was let go with the file ending at `size`, a line end last (or empty), and this
    // handle positioned there: while the file still ends there, no writer has written since.
    bool endIsOwn = false;
    // Part of a line landed without its end; the next write ends it first, and the turn is kept
    // meanwhile. Outlives a reopen.
    bool lineTorn = false;
    // Lines waiting for the next write, whole, back to back in the caller's memory.
    const char* runStart = nullptr;
    size_t runBytes = 0;
    // Where a run is copied to be written: the same memory every time.
    char writeBuffer[kMaxRunBytes];
    // Bytes of the lines added that were written since TakeWrittenLineBytes() last answered.
    ULONGLONG writtenLineBytes = 0;
    bool cutsHeld = false;
    // For the process's end: a second handle on the file, made with each open, whose reads and
    // writes can be waited for with a bound and abandoned; the event they signal, the one I/O in
    // flight, and the byte a read lands in (all of it left in place should the I/O be abandoned).
    UniqueHandle overlappedHandle;
    UniqueHandle endIoDone;
    OVERLAPPED endIo = {};
    char endReadByte = 0;
    ULONGLONG endDeadline = 0;  // 0 until EndBy()
    bool endIoAbandoned = false;

    // How the file is opened, written, flushed and inspected; always the system's calls. Tests
    // put failing or watching stand-ins here.
    decltype(&::CreateFileA) createFile = &::CreateFileA;
    decltype(&::WriteFile) writeFile = &::WriteFile;
    decltype(&::FlushFileBuffers) flushFileBuffers = &::FlushFileBuffers;
    decltype(&::ReadFile) readFile = &::ReadFile;
    decltype(&::GetTickCount64) tickCount = &::GetTickCount64;
    decltype(&::GetFileInformationByHandleEx) getFileInformation = &::GetFileInformationByHandleEx;
    // Null; a test that ends the process in the middle of a cut puts its hook here.
    void (*afterCutStep)(CutStep step) = nullptr;
};

}  // namespace UtilsLib
