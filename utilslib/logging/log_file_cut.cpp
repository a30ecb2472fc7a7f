#include "utilslib/logging/log_file_cut.h"

#include <cstring>
#include <memory>
#include <new>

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
constexpr size_t kMarkerBytes = LogFileCut::kMaxMarkerBytes;
static_assert(kMarkerBytes == sizeof(kMarkerStart) - 1 + kMaxTimestampLength + sizeof(kMarkerEnd) - 1,
              "the marker's length in the header");

// "** Log file not truncated at <local time>**" and an empty line, written into marker with no
// memory of its own; returns its length.
size_t FormatMarker(char (&marker)[kMarkerBytes]) {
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

}  // namespace

bool LogFileCut::Due(ULONGLONG heldBytes, size_t lineBytes) const {
    if (held || heldBytes + lineBytes < kTruncationThresholdBytes) return false;
    if (heldBytes >= noCutBefore) return true;
    // At the ceiling, lines are lost while the cut waits: it is tried again sooner, as cheaply as
    // it can be.
    if (heldBytes + lineBytes <= kCeilingBytes - kNoticeRoomBytes) return false;
    if (!triedAtCeiling) return true;
    if (copiedEnd != 0 && copiedEnd == heldBytes) return !shortenTriedThisTurn;
    return file.Calls().tickCount() - lastTry >= kCutRetryAtCeilingMs;
}

void LogFileCut::Run(size_t lineBytes) {
    const bool atCeiling = file.Size() + lineBytes > kCeilingBytes - kNoticeRoomBytes;
    lastTry = file.Calls().tickCount();
    switch (Cut(lineBytes)) {
        case Outcome::kCut:
            Reset();
            break;
        case Outcome::kUnfinished:
            if (atCeiling) triedAtCeiling = true;
            Abandon();
            break;
        case Outcome::kNotDue:
            // The file is shorter than this writer counted: something else shortened it.
            file.MoveToEnd();
            break;
    }
}

LogFileCut::Outcome LogFileCut::Cut(size_t lineBytes) {
    // Measured again: a program that is not one of the writers may have changed the file.
    LARGE_INTEGER realEnd = {};
    if (!::GetFileSizeEx(file.Handle(), &realEnd)) return Outcome::kUnfinished;
    const ULONGLONG end = static_cast<ULONGLONG>(realEnd.QuadPart);
    if (end + lineBytes < kTruncationThresholdBytes) return Outcome::kNotDue;
    // The marker and the newest bytes of this very end are on the disk already: only the
    // shortening was missing.
    if (copiedEnd == end) return Shorten();
    copiedEnd = 0;

    // Everything a cut needs comes before anything is overwritten.
    std::unique_ptr<char[]> kept(new (std::nothrow) char[kKeptBytes]);
    if (!kept) return Outcome::kUnfinished;
    char marker[kMarkerBytes];
    const DWORD markerLength = static_cast<DWORD>(FormatMarker(marker));
    const ULONGLONG keptStart = end > kKeptBytes ? end - kKeptBytes : 0;
    const DWORD keptLength = static_cast<DWORD>(end - keptStart);
    DWORD read = 0;
    if (!file.MoveTo(keptStart) || !file.Calls().readFile(file.Handle(), kept.get(), keptLength, &read, nullptr) ||
        read != keptLength) {
        return Outcome::kUnfinished;  // nothing was overwritten
    }

    file.SetSize(0);
    // Until the file is shortened, the marker says it was not truncated.
    if (!file.MoveTo(0) || !file.WriteAll(marker, markerLength)) return Outcome::kUnfinished;
    if (!file.WriteAll(kept.get(), keptLength)) return Outcome::kUnfinished;
    // On the disk before the file is shortened: after a power loss the file has either its old
    // length or the new bytes, never the new length with the old bytes.
    if (!file.Calls().flushFileBuffers(file.Handle())) return Outcome::kUnfinished;
    copiedEnd = end;
    copyLength = file.Size();
    return Shorten();
}

LogFileCut::Outcome LogFileCut::Shorten() {
    shortenTriedThisTurn = true;
    // Fails while another process maps the file; the old bytes then stay behind the kept ones,
    // and the marker says the file was not truncated.
    if (!file.MoveTo(copyLength) || !file.Calls().setEndOfFile(file.Handle())) return Outcome::kUnfinished;
    copiedEnd = 0;
    file.SetSize(copyLength);
    // Should this word not land, the marker goes on saying "not truncated" over a file that was:
    // nothing is lost by it.
    if (file.MoveTo(kMarkerWordOffset)) {
        DWORD written = 0;
        (void)file.Calls().writeFile(file.Handle(), kMarkerCutWord, 3, &written, nullptr);
    }
    (void)file.MoveTo(file.Size());
    return Outcome::kCut;
}

void LogFileCut::Abandon() {
    file.MoveToEnd();
    // Each attempt reads and writes the kept size; backing off by as much keeps the cost of
    // attempts below one byte of I/O per byte logged for as long as the cut cannot finish.
    noCutBefore = file.Size() + kKeptBytes;
}

}  // namespace UtilsLib
