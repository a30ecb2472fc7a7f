#include "utilslib/logging/log_file.h"

#include <cstring>
#include <memory>
#include <new>

#include "utilslib/logging/log_record.h"

namespace UtilsLib {
namespace {

// The marker with the widest time text FormatTimestamp can give.
const ULONGLONG kMaxMarkerBytes = 29 + 48 + 6;

// A cut rewrites the first marker-plus-kept bytes before it ends the file. The kept range of any
// file that a line can take to the threshold lies beyond them, so at every step of a cut the
// newest bytes are still in the file, wherever the process stops.
static_assert(LogFile::kTruncationThresholdBytes - LogFile::kMaxLineBytes >=
                  kMaxMarkerBytes + 2ULL * LogFile::kKeptBytes,
              "a cut could overwrite the bytes it keeps");

// The writers' locks. Under Wine, appends of several processes to one file overwrite each other
// whatever way they are made (append access, or the end-of-file offset in an OVERLAPPED), and a
// lock only keeps others from locking, never from writing. So the writers serialise themselves:
// a writer appends only while it holds the turn, one byte that no file ever reaches; a cut locks
// every byte, the turn included, so that nobody appends while it runs.
const ULONGLONG kTurnOffset = 0x7FFFFFFFFFFFFFFEULL;
const ULONGLONG kTurnLength = 1;
const ULONGLONG kWholeFileOffset = 0;
const ULONGLONG kWholeFileLength = ~0ULL;

LARGE_INTEGER Offset(ULONGLONG value) {
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(value);
    return offset;
}

}  // namespace

LogFile::OpenResult LogFile::Open() {
    Close();
    // Others may read and write the log while it is written (other copies of the program append
    // to it), but not delete it. A link under the log's name is opened as itself, never followed,
    // so that it is refused below rather than written through.
    handle.Reset(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.IsValid()) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? OpenResult::kHeldByAnotherProcess : OpenResult::kFailed;
    }
    // Checked on the handle, not on the name beforehand: the name may change in between.
    if (!IsPlainFileOfItsOwn()) {
        handle.Reset();
        return OpenResult::kFailed;
    }
    MoveToEnd();
    noCutBefore = 0;
    return OpenResult::kOpened;
}

bool LogFile::IsPlainFileOfItsOwn() const {
    if (::GetFileType(handle.Get()) != FILE_TYPE_DISK) return false;
    // The two narrow queries, not GetFileInformationByHandle, which costs a millisecond and more
    // under Wine.
    FILE_ATTRIBUTE_TAG_INFO attributes = {};
    if (!getFileInformation(handle.Get(), FileAttributeTagInfo, &attributes, sizeof(attributes))) return false;
    if (attributes.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
    FILE_STANDARD_INFO standard = {};
    if (!getFileInformation(handle.Get(), FileStandardInfo, &standard, sizeof(standard))) return false;
    // A second name is a hard link that someone else may have made to a file of theirs: a cut
    // would destroy it.
    return !standard.Directory && standard.NumberOfLinks == 1;
}

bool LogFile::TakeTurnNow() {
    if (!IsOpen() || !turnLock.TryLock(handle.Get(), kTurnOffset, kTurnLength)) return false;
    turnTaken = true;
    // The others wrote since this writer's last turn, and may have cut the file.
    MoveToEnd();
    return true;
}

void LogFile::MoveToEnd() {
    LARGE_INTEGER end = {};
    // 64-bit: past 4 GiB a 32-bit move fails and the lines would overwrite the start.
    if (::SetFilePointerEx(handle.Get(), Offset(0), &end, FILE_END)) size = static_cast<ULONGLONG>(end.QuadPart);
}

bool LogFile::Write(const char* data, DWORD length, DWORD* written) {
    *written = 0;
    const BOOL ok = writeFile(handle.Get(), data, length, written, nullptr);
    size += *written;
    return ok && *written == length;
}

bool LogFile::Flush() {
    if (runBytes == 0) return true;
    if (!turnTaken) return false;
    if (lineTorn) {
        if (!WriteAll("\r\n", 2)) {
            Close();
            return false;
        }
        lineTorn = false;
    }
    std::memcpy(writeBuffer, runStart, runBytes);
    DWORD written = 0;
    const bool whole = Write(writeBuffer, static_cast<DWORD>(runBytes), &written);
    writtenLineBytes += written;
    if (whole) {
        runBytes = 0;
        return true;
    }
    // A part that ends in a line end leaves nothing to glue the next line to.
    if (written > 0 && !(written >= 2 && writeBuffer[written - 2] == '\r' && writeBuffer[written - 1] == '\n')) {
        lineTorn = true;
        // Ended at once where it can be, while no other writer can append behind the fragment.
        if (WriteAll("\r\n", 2)) lineTorn = false;
    }
    // A handle gone bad stays bad: the next line opens the file again and measures it. The lines
    // not written are still the caller's to write.
    Close();
    return false;
}

void LogFile::Truncate(size_t lineBytes) {
    // Made before anything changes: without memory for it the cut throws, the turn still held and
    // the file as it was, and the line waits for the next try.
    const std::string marker = "** Log file was truncated at " + FormatTimestamp() + "**\r\n\r\n";
    // The whole-file lock covers the turn's byte too, and a writer's own locks may not overlap.
    EndTurn();
    {
        FileRangeLock wholeFile;
        // Another writer appends just now; a later line tries again.
        if (!wholeFile.TryLock(handle.Get(), kWholeFileOffset, kWholeFileLength)) {
            TakeTurn();
            return;
        }
        CutWhileLocked(lineBytes, marker);
    }
    TakeTurn();
}

void LogFile::CutWhileLocked(size_t lineBytes, const std::string& marker) {
    // Measured again under the lock: other writers appended since, or cut the file already.
    LARGE_INTEGER realEnd = {};
    if (!::GetFileSizeEx(handle.Get(), &realEnd)) return;
    const ULONGLONG end = static_cast<ULONGLONG>(realEnd.QuadPart);
    if (end + lineBytes < kTruncationThresholdBytes) return;

    // Everything a cut needs comes before anything is overwritten. Without the buffer the line
    // goes to the end of the file as it is, and a later line tries again.
    std::unique_ptr<char[]> kept(new (std::nothrow) char[kKeptBytes]);
    if (!kept) return;
    const ULONGLONG keptStart = end > kKeptBytes ? end - kKeptBytes : 0;
    const DWORD keptLength = static_cast<DWORD>(end - keptStart);
    DWORD read = 0;
    if (!::SetFilePointerEx(handle.Get(), Offset(keptStart), nullptr, FILE_BEGIN) ||
        !::ReadFile(handle.Get(), kept.get(), keptLength, &read, nullptr) || read != keptLength) {
        AbandonCut();  // nothing was overwritten
        return;
    }
    ReachedCutStep(CutStep::kKeptBytesRead);

    size = 0;
    if (!::SetFilePointerEx(handle.Get(), Offset(0), nullptr, FILE_BEGIN) ||
        !WriteAll(marker.data(), static_cast<DWORD>(marker.size()))) {
        AbandonCut();
        return;
    }
    ReachedCutStep(CutStep::kMarkerWritten);
    if (!WriteAll(kept.get(), keptLength)) {
        AbandonCut();
        return;
    }
    ReachedCutStep(CutStep::kKeptBytesWritten);
    // On the disk before the file is shortened: after a power loss the file has either its old
    // length or the new bytes, never the new length with the old bytes.
    if (!flushFileBuffers(handle.Get())) {
        AbandonCut();
        return;
    }
    // Fails while another process maps the file; the old bytes then stay behind the kept ones.
    if (!::SetEndOfFile(handle.Get())) {
        AbandonCut();
        return;
    }
    ReachedCutStep(CutStep::kFileEnded);
}

void LogFile::AbandonCut() {
    MoveToEnd();
    // Each attempt reads and writes the kept size; backing off by as much keeps the cost of
    // attempts below one byte of I/O per byte logged for as long as the cut cannot finish.
    noCutBefore = size + kKeptBytes;
}

}  // namespace UtilsLib
