#include "utilslib/logging/log_file.h"

#include <cstring>
#include <memory>
#include <new>

#include "utilslib/logging/log_folders.h"
#include "utilslib/logging/log_record.h"

namespace UtilsLib {
namespace {

// The marker says "not truncated" until the file has been shortened, then "was truncated": a cut
// that cannot finish, or a process that ends in the middle of one, leaves no marker that claims
// a cut.
constexpr char kMarkerStart[] = "** Log file not truncated at ";
const char kMarkerEnd[] = "**\r\n\r\n";
constexpr char kMarkerCutWord[] = "was";
const size_t kMarkerWordOffset = 12;  // where "not" stands
static_assert(sizeof(kMarkerCutWord) == 4 && kMarkerStart[kMarkerWordOffset] == 'n' &&
                  kMarkerStart[kMarkerWordOffset + 3] == ' ',
              "the word that changes");

// At the ceiling, a cut that failed other than at its shortening is tried again at most this
// often: each try reads and writes the kept size.
const ULONGLONG kCutRetryAtCeilingMs = 60 * 1000;
// The marker with the widest time text FormatTimestamp can give.
const size_t kMaxMarkerBytes = sizeof(kMarkerStart) - 1 + kMaxTimestampLength + sizeof(kMarkerEnd) - 1;

// A cut rewrites the first marker-plus-kept bytes before it ends the file. The kept range of any
// file that a line can take to the threshold lies beyond them, so at every step of a cut the
// newest bytes are still in the file, wherever the process stops.
static_assert(LogFile::kTruncationThresholdBytes - LogFile::kMaxLineBytes >=
                  kMaxMarkerBytes + 2ULL * LogFile::kKeptBytes,
              "a cut could overwrite the bytes it keeps");

// The writers' turn. Under Wine, appends of several processes to one file overwrite each other
// whatever way they are made (append access, or the end-of-file offset in an OVERLAPPED), and a
// lock only keeps others from locking, never from writing. So the writers serialise themselves:
// a writer appends and cuts only while it holds the turn, one byte that no file ever reaches, so
// that the lock stands in no reader's way (on Windows, where locks are mandatory, a lock over the
// data would make every reader's ReadFile of it fail).
const ULONGLONG kTurnOffset = 0x7FFFFFFFFFFFFFFEULL;
const ULONGLONG kTurnLength = 1;

LARGE_INTEGER Offset(ULONGLONG value) {
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(value);
    return offset;
}

// "** Log file not truncated at <local time>**" and an empty line, written into marker with no
// memory of its own; answers its length.
size_t FormatMarker(char (&marker)[kMaxMarkerBytes]) {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    char time[kMaxTimestampLength];
    const size_t timeLength = FormatTimestamp(time, now);
    char* out = marker;
    std::memcpy(out, kMarkerStart, sizeof(kMarkerStart) - 1);
    out += sizeof(kMarkerStart) - 1;
    std::memcpy(out, time, timeLength);
    out += timeLength;
    std::memcpy(out, kMarkerEnd, sizeof(kMarkerEnd) - 1);
    out += sizeof(kMarkerEnd) - 1;
    return static_cast<size_t>(out - marker);
}

char* WriteText(char* out, const char* text) {
    const size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

char* WriteTime(char* out, const SYSTEMTIME& time) {
    char text[kMaxTimestampLength];
    const size_t length = FormatTimestamp(text, time);
    std::memcpy(out, text, length);
    return out + length;
}

char* WriteNumber(char* out, ULONGLONG value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// "** Log file could not be truncated: <n> records lost from <time> to <time>**", a line in the
// marker's style, written with no memory of its own; answers its length.
const size_t kMaxLossReportBytes = 64 + 24 + 2 * kMaxTimestampLength;
size_t FormatLossReport(char (&report)[kMaxLossReportBytes], ULONGLONG lost, const SYSTEMTIME& first) {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    char* out = WriteText(report, "** Log file could not be truncated: ");
    out = WriteNumber(out, lost);
    out = WriteText(out, lost == 1 ? " record lost from " : " records lost from ");
    out = WriteTime(out, first);
    out = WriteText(out, " to ");
    out = WriteTime(out, now);
    out = WriteText(out, "**\r\n");
    return static_cast<size_t>(out - report);
}

}  // namespace

static_assert(kMaxLossReportBytes + 2 <= LogFile::kNoticeRoomBytes, "the report and a line end fit below the ceiling");

LogFile::OpenResult LogFile::Open() {
    Close();
    // A link under the log's name is opened as itself, never followed, so that it is refused
    // below rather than written through.
    HANDLE opened = OpenName(OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
    DWORD error = opened == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_PATH_NOT_FOUND) {
        // A folder on the way is missing (a fresh machine, a folder someone removed): made, and
        // the open tried again. A folder that cannot be made is the reason to report.
        error = MakeLogFolders(path);
        if (error == ERROR_SUCCESS) {
            opened = OpenName(OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
            error = opened == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
        }
    }
    handle.Reset(opened);
    if (!handle.IsValid()) {
        openError = error;
        return error == ERROR_SHARING_VIOLATION ? OpenResult::kHeldByAnotherProcess : OpenResult::kFailed;
    }
    // Checked on the handle, not on the name beforehand: the name may change in between.
    OpenResult result = OpenResult::kFailed;
    switch (KindOfOpenFile()) {
        case FileKind::kPlain:
            result = OpenResult::kOpened;
            break;
        case FileKind::kMarked:
            result = ReopenThroughFilters();
            break;
        case FileKind::kRefused:
            break;
    }
    if (result == OpenResult::kOpened && !HasOneName()) result = OpenResult::kFailed;
    if (result != OpenResult::kOpened) {
        handle.Reset();
        openError = result == OpenResult::kHeldByAnotherProcess ? ERROR_SHARING_VIOLATION : ERROR_CANT_ACCESS_FILE;
        return result;
    }
    openError = ERROR_SUCCESS;
    MoveToEnd();
    endIsOwn = false;
    noCutBefore = 0;
    cutTriedAtCeiling = false;
    copiedEnd = 0;
    // The write buffer's pages are taken here, with the open, rather than by the first pass that
    // fills them: a fresh page is costly under Wine (docs/logging.md has the figures).
    std::memset(writeBuffer, 0, sizeof(writeBuffer));
    // What the process's end needs to bound its reads and writes is made now: at the end the
    // heap may be held by a thread the system ended, and nothing may be asked of it.
    overlappedHandle.Reset(::ReOpenFile(handle.Get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        FILE_FLAG_OVERLAPPED));
    if (!endIoDone.IsValid()) {
        HANDLE done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (done != nullptr) endIoDone.Reset(done);
    }
    return OpenResult::kOpened;
}

HANDLE LogFile::OpenName(DWORD disposition, DWORD flags) const {
    // Others may read and write the log while it is written (other copies of the program append
    // to it), but not delete it.
    return createFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

LogFile::FileKind LogFile::KindOfOpenFile() const {
    if (::GetFileType(handle.Get()) != FILE_TYPE_DISK) return FileKind::kRefused;
    FILE_ATTRIBUTE_TAG_INFO attributes = {};
    if (!getFileInformation(handle.Get(), FileAttributeTagInfo, &attributes, sizeof(attributes))) {
        return FileKind::kRefused;
    }
    if (attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kRefused;
    if (!(attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return FileKind::kPlain;
    // A name surrogate (a symbolic link, a mount point) stands for another file, which a cut
    // would destroy. Other reparse points mark an ordinary file for a filter that serves its data.
    return IsReparseTagNameSurrogate(attributes.ReparseTag) ? FileKind::kRefused : FileKind::kMarked;
}

LogFile::OpenResult LogFile::ReopenThroughFilters() {
    // Opened as the reparse point itself, the file's data would bypass the filter that serves it.
    // The name may have changed since the first open: the file opened now, with the name
    // followed (and never made anew), is taken only when it is the very same file.
    UniqueHandle followed(OpenName(OPEN_EXISTING, 0));
    if (!followed.IsValid()) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? OpenResult::kHeldByAnotherProcess : OpenResult::kFailed;
    }
    if (!SameFile(handle.Get(), followed.Get())) return OpenResult::kFailed;
    handle = std::move(followed);
    return OpenResult::kOpened;
}

bool LogFile::SameFile(HANDLE first, HANDLE second) {
    BY_HANDLE_FILE_INFORMATION firstIndex = {};
    BY_HANDLE_FILE_INFORMATION secondIndex = {};
    return ::GetFileInformationByHandle(first, &firstIndex) && ::GetFileInformationByHandle(second, &secondIndex) &&
           firstIndex.dwVolumeSerialNumber == secondIndex.dwVolumeSerialNumber &&
           firstIndex.nFileIndexHigh == secondIndex.nFileIndexHigh &&
           firstIndex.nFileIndexLow == secondIndex.nFileIndexLow;
}

bool LogFile::HasOneName() const {
    // The narrow query, not GetFileInformationByHandle, which costs a round trip more under Wine.
    FILE_STANDARD_INFO standard = {};
    if (!getFileInformation(handle.Get(), FileStandardInfo, &standard, sizeof(standard))) return false;
    // A second name is a hard link that someone else may have made to a file of theirs: a cut
    // would destroy it.
    return !standard.Directory && standard.NumberOfLinks == 1;
}

void LogFile::Close() {
    if (endIoAbandoned) return;  // no file work follows an abandoned I/O
    EndTurn();
    // Closing lets the turn go in any case: a torn line that could not be ended stays torn.
    turnLock.Unlock();
    turnTaken = false;
    endIsOwn = false;
    overlappedHandle.Reset();
    handle.Reset();
}

void LogFile::EndBy(ULONGLONG deadline) {
    endDeadline = deadline;
    cutsHeld = true;
    // A thread that the system ended may have taken the turn through this handle without noting
    // it: the end's own lock, through the other handle, would wait for it in vain.
    if (IsOpen()) FileRangeLock::UnlockAnyway(handle.Get(), kTurnOffset, kTurnLength);
}

bool LogFile::TakeTurnNow() {
    if (!IsOpen() || endIoAbandoned) return false;
    const bool bounded = endDeadline != 0 && overlappedHandle.IsValid() && endIoDone.IsValid();
    const FileRangeLock::Result locked = bounded
                                             ? turnLock.TryLockUntil(overlappedHandle.Get(), kTurnOffset, kTurnLength,
                                                                     endIo, endIoDone.Get(), endDeadline)
                                             : turnLock.TryLock(handle.Get(), kTurnOffset, kTurnLength);
    switch (locked) {
        case FileRangeLock::Result::kLocked:
            break;
        case FileRangeLock::Result::kTaken:
            return false;
        case FileRangeLock::Result::kNoLocks:
            keepsNoLocks = true;
            openError = ERROR_NOT_SUPPORTED;  // the log is not written there: as if it could not be had
            return false;
        case FileRangeLock::Result::kAbandoned:
            endIoAbandoned = true;
            return false;
    }
    if (keepsNoLocks) openError = ERROR_SUCCESS;
    keepsNoLocks = false;
    turnTaken = true;
    shortenTriedThisTurn = false;
    // Nobody wrote since this writer's last turn: the position and the last byte are as it left
    // them, and one query of the size says so.
    ULONGLONG end = 0;
    const bool unchanged = endIsOwn && MeasureEnd(&end) && end == size;
    endIsOwn = false;
    if (unchanged) return true;
    // The others wrote since this writer's last turn, and may have cut the file: then the wait
    // after a cut of this writer's own that could not finish is over too.
    const ULONGLONG before = size;
    MoveToEnd();
    if (size < before) {
        noCutBefore = 0;
        cutTriedAtCeiling = false;
        copiedEnd = 0;  // the start holds another cut's bytes now
    }
    // A writer whose write fell short, and whose line end could not follow, may have let the
    // turn go since (it stopped, or its process ended): nothing is glued to its fragment.
    if (!lineTorn && !EndsWithLineEnd()) lineTorn = true;
    return true;
}

bool LogFile::EndsWithLineEnd() {
    if (size == 0) return true;
    // A byte that cannot be read (a reader's lock on it, on Windows) counts as a line end: no
    // line end is added on a guess.
    DWORD read = 0;
    if (endDeadline != 0) {
        const bool readLast = TransferBeforeEnd(false, &endReadByte, 1, size - 1, &read) && read == 1;
        return !readLast || endReadByte == '\n';
    }
    char last = '\n';
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(size - 1);
    at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
    // Through a handle opened for synchronous I/O the read leaves the position after the byte,
    // at the end.
    const bool readOne = readFile(handle.Get(), &last, 1, &read, &at) && read == 1;
    if (!readOne) ::SetFilePointerEx(handle.Get(), Offset(size), nullptr, FILE_BEGIN);
    return !readOne || last == '\n';
}

bool LogFile::MeasureEnd(ULONGLONG* end) const {
    LARGE_INTEGER measured = {};
    if (!IsOpen() || !::GetFileSizeEx(handle.Get(), &measured)) return false;
    *end = static_cast<ULONGLONG>(measured.QuadPart);
    return true;
}

void LogFile::EndTurn() {
    runBytes = 0;
    // At the process's end the turn is kept until the process has ended: letting it go would be
    // one more call the system could hold.
    if (!turnTaken || !EndTornLine() || endDeadline != 0) return;
    turnLock.Unlock();
    turnTaken = false;
    endIsOwn = IsOpen();
}

bool LogFile::EndTornLine() {
    if (lineTorn && turnTaken && WriteAll("\r\n", 2)) lineTorn = false;
    return !lineTorn;
}

void LogFile::MoveToEnd() {
    LARGE_INTEGER end = {};
    // 64-bit: past 4 GiB a 32-bit move fails and the lines would overwrite the start.
    if (::SetFilePointerEx(handle.Get(), Offset(0), &end, FILE_END)) size = static_cast<ULONGLONG>(end.QuadPart);
}

bool LogFile::Write(const char* data, DWORD length, DWORD* written) {
    *written = 0;
    bool ok = false;
    if (endDeadline != 0) {
        // The data must outlive a write that is abandoned: it is moved into the write buffer,
        // which lives as long as the process (a run is there already).
        UTILSLIB_DCHECK(length <= sizeof(writeBuffer));
        if (data != writeBuffer) std::memmove(writeBuffer, data, length);
        ok = TransferBeforeEnd(true, writeBuffer, length, size, written);
    } else {
        ok = writeFile(handle.Get(), data, length, written, nullptr) != FALSE;
    }
    size += *written;
    return ok && *written == length;
}

bool LogFile::TransferBeforeEnd(bool writing, char* data, DWORD length, ULONGLONG offset, DWORD* moved) {
    *moved = 0;
    if (endIoAbandoned) return false;
    if (!overlappedHandle.IsValid() || !endIoDone.IsValid()) {
        // No handle whose I/O can be abandoned: the file system refused it. The synchronous call.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return (writing ? writeFile(handle.Get(), data, length, moved, &at)
                        : readFile(handle.Get(), data, length, moved, &at)) != FALSE;
    }
    endIo = OVERLAPPED();
    endIo.Offset = static_cast<DWORD>(offset);
    endIo.OffsetHigh = static_cast<DWORD>(offset >> 32);
    endIo.hEvent = endIoDone.Get();
    const BOOL started = writing ? writeFile(overlappedHandle.Get(), data, length, nullptr, &endIo)
                                 : readFile(overlappedHandle.Get(), data, length, nullptr, &endIo);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (!started) {
        const ULONGLONG now = ::GetTickCount64();
        const DWORD leftMs = now >= endDeadline ? 0 : static_cast<DWORD>(endDeadline - now);
        if (::WaitForSingleObject(endIoDone.Get(), leftMs) != WAIT_OBJECT_0) {
            // Held past the bound: the process ends without it. The cancel is asked for, not
            // waited for; the OVERLAPPED and the buffer stay the system's.
            ::CancelIoEx(overlappedHandle.Get(), &endIo);
            endIoAbandoned = true;
            return false;
        }
    }
    return ::GetOverlappedResult(overlappedHandle.Get(), &endIo, moved, FALSE) != FALSE;
}

bool LogFile::Flush() {
    if (runBytes == 0) return true;
    if (!turnTaken) return false;
    // Nothing goes behind a fragment before its line end.
    if (!EndTornLine()) {
        runBytes = 0;
        return false;
    }
    std::memcpy(writeBuffer, runStart, runBytes);
    const size_t handed = runBytes;
    runBytes = 0;  // written, or the caller's to hand over again
    return WriteLines(writeBuffer, handed, true);
}

bool LogFile::WriteOwnLine(const char* data, size_t length) {
    if (!turnTaken || !EndTornLine()) return false;
    return WriteLines(data, length, false);
}

bool LogFile::WriteLines(const char* data, size_t length, bool batchLines) {
    DWORD written = 0;
    const bool whole = Write(data, static_cast<DWORD>(length), &written);
    if (batchLines) writtenLineBytes += written;
    if (whole) return true;
    if (endIoAbandoned) return false;  // no file work follows an abandoned I/O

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
    if (truncate && CutDue(size + runBytes, lineBytes)) {
        if (!Flush()) return Room::kRunNotWritten;
        Truncate(lineBytes);
    }
    // A file that cannot be cut stops short of the ceiling, with room for the report and a line
    // end, whatever holds the cut off; the lines it cannot take are counted instead.
    if (truncate && size + runBytes + lineBytes > kCeilingBytes - kNoticeRoomBytes) {
        return Flush() ? Room::kFull : Room::kRunNotWritten;
    }
    if (lostRecords != 0 && (!Flush() || !WriteLossReport())) return Room::kRunNotWritten;
    return Room::kFits;
}

bool LogFile::CutDue(ULONGLONG held, size_t lineBytes) const {
    if (cutsHeld || held + lineBytes < kTruncationThresholdBytes) return false;
    if (held >= noCutBefore) return true;
    // At the ceiling, lines are lost while the cut waits: it is tried again sooner, as cheaply as
    // it can be.
    if (held + lineBytes <= kCeilingBytes - kNoticeRoomBytes) return false;
    if (!cutTriedAtCeiling) return true;
    if (copiedEnd != 0 && copiedEnd == held) return !shortenTriedThisTurn;
    return tickCount() - lastCutTry >= kCutRetryAtCeilingMs;
}

bool LogFile::WriteLossReport() {
    char report[kMaxLossReportBytes];
    const size_t length = FormatLossReport(report, lostRecords, firstLoss);
    if (!WriteOwnLine(report, length)) return false;
    lostRecords = 0;
    return true;
}

void LogFile::ReportLostRecords() {
    if (lostRecords == 0 || !TakeTurn()) return;
    (void)WriteLossReport();  // what cannot be written now is not reported
    EndTurn();
}

void LogFile::Truncate(size_t lineBytes) {
    const bool atCeiling = size + lineBytes > kCeilingBytes - kNoticeRoomBytes;
    lastCutTry = tickCount();
    switch (Cut(lineBytes)) {
        case CutOutcome::kCut:
            noCutBefore = 0;
            cutTriedAtCeiling = false;
            copiedEnd = 0;
            break;
        case CutOutcome::kUnfinished:
            if (atCeiling) cutTriedAtCeiling = true;
            AbandonCut();
            break;
        case CutOutcome::kNotDue:
            // The file is shorter than this writer counted: something else shortened it.
            MoveToEnd();
            break;
    }
}

LogFile::CutOutcome LogFile::Cut(size_t lineBytes) {
    // Measured again: a program that is not one of the writers may have changed the file.
    LARGE_INTEGER realEnd = {};
    if (!::GetFileSizeEx(handle.Get(), &realEnd)) return CutOutcome::kUnfinished;
    const ULONGLONG end = static_cast<ULONGLONG>(realEnd.QuadPart);
    if (end + lineBytes < kTruncationThresholdBytes) return CutOutcome::kNotDue;
    // The marker and the newest bytes of this very end are on the disk already: only the
    // shortening was missing.
    if (copiedEnd == end) return Shorten();
    copiedEnd = 0;

    // Everything a cut needs comes before anything is overwritten.
    std::unique_ptr<char[]> kept(new (std::nothrow) char[kKeptBytes]);
    if (!kept) return CutOutcome::kUnfinished;
    char marker[kMaxMarkerBytes];
    const DWORD markerLength = static_cast<DWORD>(FormatMarker(marker));
    const ULONGLONG keptStart = end > kKeptBytes ? end - kKeptBytes : 0;
    const DWORD keptLength = static_cast<DWORD>(end - keptStart);
    DWORD read = 0;
    if (!::SetFilePointerEx(handle.Get(), Offset(keptStart), nullptr, FILE_BEGIN) ||
        !readFile(handle.Get(), kept.get(), keptLength, &read, nullptr) || read != keptLength) {
        return CutOutcome::kUnfinished;  // nothing was overwritten
    }
    ReachedCutStep(CutStep::kKeptBytesRead);

    size = 0;
    // Until the file is shortened, the marker says it was not truncated.
    if (!::SetFilePointerEx(handle.Get(), Offset(0), nullptr, FILE_BEGIN) || !WriteAll(marker, markerLength)) {
        return CutOutcome::kUnfinished;
    }
    ReachedCutStep(CutStep::kMarkerWritten);
    if (!WriteAll(kept.get(), keptLength)) return CutOutcome::kUnfinished;
    ReachedCutStep(CutStep::kKeptBytesWritten);
    // On the disk before the file is shortened: after a power loss the file has either its old
    // length or the new bytes, never the new length with the old bytes.
    if (!flushFileBuffers(handle.Get())) return CutOutcome::kUnfinished;
    copiedEnd = end;
    copyLength = size;
    return Shorten();
}

LogFile::CutOutcome LogFile::Shorten() {
    shortenTriedThisTurn = true;
    // Fails while another process maps the file; the old bytes then stay behind the kept ones,
    // and the marker says the file was not truncated.
    if (!::SetFilePointerEx(handle.Get(), Offset(copyLength), nullptr, FILE_BEGIN) || !::SetEndOfFile(handle.Get())) {
        return CutOutcome::kUnfinished;
    }
    copiedEnd = 0;
    size = copyLength;
    ReachedCutStep(CutStep::kFileEnded);
    // Should this word not land, the marker goes on saying "not truncated" over a file that was:
    // nothing is lost by it.
    if (::SetFilePointerEx(handle.Get(), Offset(kMarkerWordOffset), nullptr, FILE_BEGIN)) {
        DWORD written = 0;
        (void)writeFile(handle.Get(), kMarkerCutWord, 3, &written, nullptr);
    }
    ::SetFilePointerEx(handle.Get(), Offset(size), nullptr, FILE_BEGIN);
    return CutOutcome::kCut;
}

void LogFile::AbandonCut() {
    MoveToEnd();
    // Each attempt reads and writes the kept size; backing off by as much keeps the cost of
    // attempts below one byte of I/O per byte logged for as long as the cut cannot finish.
    noCutBefore = size + kKeptBytes;
}

}  // namespace UtilsLib
