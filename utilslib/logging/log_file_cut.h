#pragma once

#include <windows.h>

#include <cstddef>

#include "utilslib/logging/log_file_io.h"
#include "utilslib/logging/log_record.h"

namespace UtilsLib {

// The cut (docs/logging.md): keeps the log below 1 GiB by cutting it in place. Once a line would
// take the file to kTruncationThresholdBytes, its newest kKeptBytes (ending at the file's real
// end) move behind a dated marker at offset 0 that says "not truncated" until the file has been
// shortened, and "was truncated" from then on; they are flushed to the disk before the
// shortening. Until every byte of that is in hand (memory, the marker, the read) nothing is
// overwritten. A cut never closes, deletes or makes the file again: a reader that holds it keeps
// seeing the same file, and a process that ends at any point of a cut leaves the newest bytes in
// it.
//
// A cut that cannot finish, for whatever reason (memory, the read, a write, the flush, or the
// shortening while another process maps the file) leaves the newest bytes in the file, every
// byte beyond the first marker-and-kept bytes in place, and no marker that claims a cut; it is
// not tried again through this file before a further kKeptBytes are in it, or a line would pass
// the ceiling (kCeilingBytes - kNoticeRoomBytes); a cut that finishes ends that wait, and so
// does another writer's cut (Reset()). At the ceiling a cut whose only missing step was the
// shortening is finished by trying that alone again, once a turn; any other is tried again at
// most once a minute.
//
// Thread safety: none; the logger's writer thread alone uses it, in its turn at the file.
class LogFileCut {
public:
    static constexpr ULONGLONG kTruncationThresholdBytes = 0x40000000;  // 1 GiB
    static constexpr DWORD kKeptBytes = 0x3200000;                      // 50 MiB
    // While truncation is on, no writer takes the file past this, whatever another process does.
    static constexpr ULONGLONG kCeilingBytes = kTruncationThresholdBytes + 2ULL * kKeptBytes;  // 1 GiB + 100 MiB
    // Room kept below the ceiling for what a writer adds that is not a line of the batch: the
    // line about lost lines and a line end for a torn line.
    static constexpr ULONGLONG kNoticeRoomBytes = 512;
    // The longest marker a cut writes: its text with the widest time FormatTimestamp can give.
    static constexpr size_t kMaxMarkerBytes = 29 + kMaxTimestampLength + 6;

    // cutFile must outlive this object.
    explicit LogFileCut(LogFileIo& cutFile) : file(cutFile) {}
    LogFileCut(const LogFileCut&) = delete;
    LogFileCut& operator=(const LogFileCut&) = delete;

    // While held, no cut starts: the file is left to grow up to the ceiling. A cut takes 50 MiB
    // of memory, which a pass at a crash must not ask for.
    void Hold(bool hold) { held = hold; }
    // Ends the wait after a cut that could not finish: the file was opened afresh, or another
    // writer cut it.
    void Reset() {
        noCutBefore = 0;
        triedAtCeiling = false;
        copiedEnd = 0;
    }
    // A turn at the file begins.
    void NewTurn() { shortenTriedThisTurn = false; }
    // Returns whether a cut is to be tried now, for a line of lineBytes that would take the file
    // to held + lineBytes.
    bool Due(ULONGLONG held, size_t lineBytes) const;
    // In a turn, with the run written: cuts the file for the line of lineBytes that waits for it,
    // or backs off when the cut cannot finish; the file's count and position are its real end
    // afterwards.
    void Run(size_t lineBytes);

private:
    // What a cut came to.
    enum class Outcome { kNotDue, kCut, kUnfinished };

    Outcome Cut(size_t lineBytes);
    // The last step of a cut: the file ends after the kept bytes, and the marker says so.
    Outcome Shorten();
    // Leaves the file as the unfinished cut left it, positioned at its real end, and backs off.
    void Abandon();

    LogFileIo& file;
    bool held = false;
    // After a cut that could not finish: no new attempt through this file before it holds this
    // much. 0 once a cut has finished.
    ULONGLONG noCutBefore = 0;
    // When the last cut was tried (calls.tickCount), and whether one was tried since the file
    // reached the ceiling.
    ULONGLONG lastTry = 0;
    bool triedAtCeiling = false;
    // A cut that wrote and flushed the marker and the kept bytes but could not shorten the file:
    // the file's end it copied from, and where the kept bytes end. While the file still ends
    // there, the copy at its start is that end's newest bytes, and the shortening alone finishes
    // the cut. copiedEnd 0: none.
    ULONGLONG copiedEnd = 0;
    ULONGLONG copyLength = 0;
    bool shortenTriedThisTurn = false;
};

}  // namespace UtilsLib
