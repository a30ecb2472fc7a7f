#pragma once

#include <windows.h>

#include <string>

#include "utilslib/logging/file_range_lock.h"
#include "utilslib/logging/log_file_calls.h"
#include "utilslib/runtime/unique_any.h"

namespace UtilsLib {

// The log file's handle and every read and write through it, counted: what the file holds is
// its size as last measured plus every byte written since. Until EndBy(), each call is the
// system's synchronous one. From EndBy() on (the process's end), reads, writes and the turn's
// lock go through a second handle, opened for overlapped I/O with the file, and wait at most
// until the deadline; one that the system holds longer (a share that stopped answering) is
// cancelled and abandoned, and no file work follows (Abandoned()): its buffer stays the
// system's until the process ends. Where that handle could not be had, the calls stay
// synchronous.
//
// Thread safety: none; the logger's writer thread alone uses it (at the process's end, the
// exiting thread once the system has ended the writer's).
class LogFileIo {
public:
    // The most one write carries: the write buffer's size (see LogFile::kMaxRunBytes).
    static constexpr size_t kBufferBytes = 64 * 1024;

    // systemCalls must outlive this object; the table it refers to may be changed in place.
    explicit LogFileIo(const LogFileCalls& systemCalls) : calls(systemCalls) {}
    LogFileIo(const LogFileIo&) = delete;
    LogFileIo& operator=(const LogFileIo&) = delete;

    // Opens the file as LogFileOpener does, moves to its end and measures it, and makes what the
    // process's end needs (the second handle, its event). Returns ERROR_SUCCESS, or the opener's
    // error code with the file closed.
    [[nodiscard]] DWORD Open(const std::string& path);
    // Closes both handles.
    void Close() {
        overlappedHandle.Reset();
        handle.Reset();
    }
    bool IsOpen() const { return handle.IsValid(); }
    HANDLE Handle() const { return handle.Get(); }
    const LogFileCalls& Calls() const { return calls; }

    // Returns what the file holds as counted: its size when last measured, plus every byte
    // written since.
    ULONGLONG Size() const { return size; }
    void SetSize(ULONGLONG bytes) { size = bytes; }
    // Moves to the real end of the file and counts from there.
    void MoveToEnd();
    // Moves to offset from the file's start; returns false when the system refuses.
    [[nodiscard]] bool MoveTo(ULONGLONG offset);
    // Returns false when the file is closed or the system cannot say; otherwise the file's size as
    // the system reports it now, in *end.
    [[nodiscard]] bool MeasureEnd(ULONGLONG* end) const;
    // Returns whether the file's last byte, at Size() - 1, is a line feed; true also for an empty
    // file and for a byte that cannot be read (on Windows, a reader's lock on it): no line end is
    // added on a guess. Leaves the position at the end.
    bool EndsWithLineEnd();

    // One write of data at the current position (from EndBy() on, at Size()), counted. Returns
    // true when all of it was written; *written says how much was.
    bool Write(const char* data, DWORD length, DWORD* written);
    bool WriteAll(const char* data, DWORD length) {
        DWORD written = 0;
        return Write(data, length, &written);
    }
    // The write buffer: the same memory every time, kBufferBytes long, living as long as this
    // object. Data written from EndBy() on is moved here first, so that it outlives an abandoned
    // write.
    char* Buffer() { return writeBuffer; }

    // Tries once, without waiting (from EndBy() on, waiting at most until the deadline), to lock
    // the range through this file: see FileRangeLock.
    [[nodiscard]] FileRangeLock::Result TryLock(FileRangeLock& lock, ULONGLONG offset, ULONGLONG length);

    // For the process's end: from now on reads, writes and locks wait at most until deadline (a
    // GetTickCount64 value).
    void EndBy(ULONGLONG deadline) { endDeadline = deadline; }
    bool Ending() const { return endDeadline != 0; }
    // Returns whether a read, write or lock was abandoned past the deadline: no file work follows.
    bool Abandoned() const { return endIoAbandoned; }

private:
    friend struct LogFileTestAccess;

    // Once EndBy() was called: one read or write at `offset` through the overlapped handle,
    // waited for until the deadline; `data` must stay where it is until the process ends. Returns
    // whether it completed, with the bytes it moved in *moved.
    bool TransferBeforeEnd(bool writing, char* data, DWORD length, ULONGLONG offset, DWORD* moved);

    const LogFileCalls& calls;
    UniqueHandle handle;
    ULONGLONG size = 0;
    // Where a run is copied to be written: the same memory every time.
    char writeBuffer[kBufferBytes];
    // For the process's end: a second handle on the file, made with each open, whose reads and
    // writes can be waited for with a bound and abandoned; the event they signal, the one I/O in
    // flight, and the byte a read lands in (all of it left in place should the I/O be abandoned).
    UniqueHandle overlappedHandle;
    UniqueHandle endIoDone;
    OVERLAPPED endIo = {};
    char endReadByte = 0;
    ULONGLONG endDeadline = 0;  // 0 until EndBy()
    bool endIoAbandoned = false;
};

}  // namespace UtilsLib
