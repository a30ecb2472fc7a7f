#pragma once

#include <windows.h>

#include <string>

#include "utilslib/runtime/unique_handle.h"

namespace UtilsLib {

// The logger's file: opened on first use, appended to one line at a time, counted byte for
// byte, and kept below 1 GiB by cutting it in place to a dated marker and its newest 50 MiB.
//
// A cut never closes, deletes or makes the file again: a reader that holds it keeps seeing the
// same file, and a process that ends at any point of a cut leaves the newest bytes in it.
// Thread safety: none; the logger's writer thread alone uses it.
class LogFile {
public:
    enum class OpenResult {
        kOpened,
        kHeldByAnotherProcess,   // a sharing violation: another writer holds the file for now
        kFailed,                 // any other failure: no name, no folder, no right to it...
    };

    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Names the file; takes effect at the next open.
    void SetPath(const std::string& newPath) { path = newPath; }
    bool IsOpen() const { return handle.IsValid(); }

    // Opens the file for reading and writing (others may read it, but neither write nor delete
    // it), creating it when it is missing; measures it and moves to its end.
    OpenResult Open();
    void Close() { handle.Reset(); }

    // When a line of lineBytes would take the file to 1 GiB or more, cuts the file in place: the
    // newest 50 MiB (ending at the file's real end) move behind a dated marker at offset 0 and
    // the file ends after them. Until every byte of that is in hand (memory, marker, the read)
    // nothing is overwritten. A cut that cannot finish (the file cannot be shortened while
    // another process maps it, a write fails) leaves every byte in the file, marker and kept
    // bytes over its start, and is not tried again before a further 1 MiB has been written.
    // Lines are at most kMaxLineBytes long.
    void TruncateIfFull(size_t lineBytes) {
        if (size + lineBytes >= kTruncationThresholdBytes && size >= noCutBefore) Truncate();
    }

    // Appends the line with one write at the end. A write that fails, or writes less, closes the
    // file, so that the next line opens and measures it afresh; answers false then.
    bool Append(const std::string& line) {
        if (WriteAll(line.data(), static_cast<DWORD>(line.size()))) return true;
        // A handle gone bad stays bad: the next line opens the file again and measures it.
        Close();
        return false;
    }

    // What the file holds: its size at the open, plus every byte written since.
    ULONGLONG Size() const { return size; }

    static const ULONGLONG kTruncationThresholdBytes = 0x40000000;   // 1 GiB
    static const DWORD kKeptBytes = 0x3200000;                       // 50 MiB
    static const size_t kMaxLineBytes = 4096;                        // a record and its line end

private:
    friend struct LogFileTestAccess;

    // Where a cut has got to; a test may end the process at each of these.
    enum class CutStep { kKeptBytesRead, kMarkerWritten, kKeptBytesWritten, kFileEnded };

    // The cut itself, once the file is full.
    void Truncate();
    // Leaves the file as the unfinished cut left it, positioned at its real end, and backs off.
    void AbandonCut();
    bool WriteAll(const char* data, DWORD length) {
        DWORD written = 0;
        const BOOL ok = writeFile(handle.Get(), data, length, &written, nullptr);
        size += written;
        return ok && written == length;
    }
    void ReachedCutStep(CutStep step) const {
        if (afterCutStep != nullptr) afterCutStep(step);
    }

    UniqueHandle handle;
    std::string path;
    ULONGLONG size = 0;
    // After a cut that could not finish: no new attempt before the file holds this much.
    ULONGLONG noCutBefore = 0;

    // How the file is written; always WriteFile. Tests put a failing write here.
    decltype(&::WriteFile) writeFile = &::WriteFile;
    // Null; a test that ends the process in the middle of a cut puts its hook here.
    void (*afterCutStep)(CutStep step) = nullptr;
};

}  // namespace UtilsLib
