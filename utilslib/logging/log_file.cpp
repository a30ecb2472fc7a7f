#include "utilslib/logging/log_file.h"

#include <cstring>

namespace UtilsLib {
namespace {

// The writers' turn. Under Wine, appends of several processes to one file overwrite each other
// whatever way they are made (append access, or the end-of-file offset in an OVERLAPPED), and a
// lock only keeps others from locking, never from writing. So the writers serialise themselves:
// a writer appends and cuts only while it holds the turn, one byte that no file ever reaches, so
// that the lock stands in no reader's way (on Windows, where locks are mandatory, a lock over the
// data would make every reader's ReadFile of it fail).
const ULONGLONG kTurnOffset = 0x7FFFFFFFFFFFFFFEULL;
const ULONGLONG kTurnLength = 1;

}  // namespace

// A cut rewrites the first marker-plus-kept bytes before it ends the file. The kept range of any
// file that a line can take to the threshold lies beyond them, so at every step of a cut the
// newest bytes are still in the file, wherever the process stops.
static_assert(LogFile::kTruncationThresholdBytes - LogFile::kMaxLineBytes >=
                  LogFileCut::kMaxMarkerBytes + 2ULL * LogFile::kKeptBytes,
              "a cut could overwrite the bytes it keeps");
static_assert(LossReport::kMaxBytes + 2 <= LogFile::kNoticeRoomBytes,
              "the report and a line end fit below the ceiling");

LogFile::OpenResult LogFile::Open() {
    Close();
    const DWORD error = io.Open(path);
    openError = error;
    if (error != ERROR_SUCCESS) {
        return error == ERROR_SHARING_VIOLATION ? OpenResult::kHeldByAnotherProcess : OpenResult::kFailed;
    }
    endIsOwn = false;
    cut.Reset();
    return OpenResult::kOpened;
}

void LogFile::Close() {
    if (io.Abandoned()) return;  // no file work follows an abandoned I/O
    EndTurn();
    // Closing lets the turn go in any case: a torn line that could not be ended stays torn.
    turnLock.Unlock();
    turnTaken = false;
    endIsOwn = false;
    io.Close();
}

void LogFile::EndBy(ULONGLONG deadline) {
    io.EndBy(deadline);
    cut.Hold(true);
    // A thread that the system ended may have taken the turn through this handle without noting
    // it: the end's own lock, through the other handle, would wait for it in vain.
    if (IsOpen()) FileRangeLock::UnlockAnyway(io.Handle(), kTurnOffset, kTurnLength);
}

bool LogFile::TakeTurnNow() {
    if (!IsOpen() || io.Abandoned()) return false;
    switch (io.TryLock(turnLock, kTurnOffset, kTurnLength)) {
        case FileRangeLock::Result::kLocked:
            break;
        case FileRangeLock::Result::kTaken:
            return false;
        case FileRangeLock::Result::kNoLocks:
            keepsNoLocks = true;
            openError = ERROR_NOT_SUPPORTED;  // the log is not written there: as if it could not be had
            return false;
        case FileRangeLock::Result::kAbandoned:
            return false;
    }
    if (keepsNoLocks) openError = ERROR_SUCCESS;
    keepsNoLocks = false;
    turnTaken = true;
    cut.NewTurn();
    // Nobody wrote since this writer's last turn: the position and the last byte are as it left
    // them, and one query of the size says so.
    ULONGLONG end = 0;
    const bool unchanged = endIsOwn && io.MeasureEnd(&end) && end == io.Size();
    endIsOwn = false;
    if (unchanged) return true;
    // The others wrote since this writer's last turn, and may have cut the file: then the wait
    // after a cut of this writer's own that could not finish is over too.
    const ULONGLONG before = io.Size();
    io.MoveToEnd();
    if (io.Size() < before) cut.Reset();  // the start holds another cut's bytes now
    // A writer whose write fell short, and whose line end could not follow, may have let the
    // turn go since (it stopped, or its process ended): nothing is glued to its fragment.
    if (!lineTorn && !io.EndsWithLineEnd()) lineTorn = true;
    return true;
}

void LogFile::EndTurn() {
    runBytes = 0;
    // At the process's end the turn is kept until the process has ended: letting it go would be
    // one more call the system could hold.
    if (!turnTaken || !EndTornLine() || io.Ending()) return;
    turnLock.Unlock();
    turnTaken = false;
    endIsOwn = IsOpen();
}

bool LogFile::EndTornLine() {
    if (lineTorn && turnTaken && io.WriteAll("\r\n", 2)) lineTorn = false;
    return !lineTorn;
}

bool LogFile::Flush() {
    if (runBytes == 0) return true;
    if (!turnTaken) return false;
    // Nothing goes behind a fragment before its line end.
    if (!EndTornLine()) {
        runBytes = 0;
        return false;
    }
    std::memcpy(io.Buffer(), runStart, runBytes);
    const size_t handed = runBytes;
    runBytes = 0;  // written, or the caller's to hand over again
    return WriteLines(io.Buffer(), handed, true);
}

bool LogFile::WriteOwnLine(const char* data, size_t length) {
    if (!turnTaken || !EndTornLine()) return false;
    return WriteLines(data, length, false);
}

bool LogFile::WriteLines(const char* data, size_t length, bool batchLines) {
    DWORD written = 0;
    const bool whole = io.Write(data, static_cast<DWORD>(length), &written);
    if (batchLines) writtenLineBytes += written;
    if (whole) return true;
    if (io.Abandoned()) return false;  // no file work follows an abandoned I/O

    // A part that ends in a line end leaves nothing to glue the next line to. Another part is
    // ended at once, while no other writer can append behind it; a line end that cannot be
    // written either keeps the turn, and this handle, until it can.
    const bool endsWithLineEnd = written >= 2 && data[written - 2] == '\r' && data[written - 1] == '\n';
    if (written > 0 && written < length && !endsWithLineEnd) lineTorn = true;
    if (!EndTornLine()) return false;
    // A handle gone bad stays bad: the next line opens the file again and measures it.
    Close();
    return false;
}

LogFile::Room LogFile::MakeRoomSlowly(size_t lineBytes, bool truncate) {
    if (truncate && cut.Due(io.Size() + runBytes, lineBytes)) {
        if (!Flush()) return Room::kRunNotWritten;
        cut.Run(lineBytes);
    }
    // A file that cannot be cut stops short of the ceiling, with room for the report and a line
    // end, whatever holds the cut off; the lines it cannot take are counted instead.
    if (truncate && io.Size() + runBytes + lineBytes > kCeilingBytes - kNoticeRoomBytes) {
        return Flush() ? Room::kFull : Room::kRunNotWritten;
    }
    if (losses.Lost() != 0 && (!Flush() || !WriteLossReport())) return Room::kRunNotWritten;
    return Room::kFits;
}

bool LogFile::WriteLossReport() {
    char report[LossReport::kMaxBytes];
    const size_t length = losses.Format(report);
    if (!WriteOwnLine(report, length)) return false;
    losses.Clear();
    return true;
}

void LogFile::ReportLostRecords() {
    if (losses.Lost() == 0 || !TakeTurn()) return;
    (void)WriteLossReport();  // what cannot be written now is not reported
    EndTurn();
}

}  // namespace UtilsLib
