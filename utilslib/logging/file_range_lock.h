#pragma once

#include <windows.h>

#include "utilslib/logging/log_file_calls.h"

namespace UtilsLib {

// An exclusive lock on a byte range of an open file, held until Unlock() or until it is dropped.
// The log's writers use one such lock among themselves, to take turns at the file, on a byte that
// no file ever reaches: on Windows a lock makes other handles' reads and writes of its range fail,
// under Wine it only keeps other handles from locking the range.
//
// The lock is asked for through calls.lockFile (LogFileCalls), so that a test can stand in for a
// file system that keeps no locks, which Wine cannot be made to be.
//
// Thread safety: none; one owner. The file handle must outlive the lock.
class FileRangeLock {
public:
    FileRangeLock() = default;
    ~FileRangeLock() { Unlock(); }
    FileRangeLock(const FileRangeLock&) = delete;
    FileRangeLock& operator=(const FileRangeLock&) = delete;

    // What a try came to.
    enum class Result {
        kLocked,     // the range is locked now
        kTaken,      // another handle holds part of it (or any other failure): try again later
        kNoLocks,    // the file system or redirector keeps no locks (ERROR_NOT_SUPPORTED,
                     // ERROR_INVALID_FUNCTION): no try will ever lock it
        kAbandoned,  // TryLockUntil(): the system held the request past its deadline
    };

    // Tries once, without waiting. A lock that was not granted keeps nobody out, whatever the
    // reason.
    [[nodiscard]] Result TryLock(const LogFileCalls& calls, HANDLE lockedFile, ULONGLONG rangeOffset,
                                 ULONGLONG rangeLength) {
        Unlock();
        OVERLAPPED at = Position(rangeOffset);
        if (!calls.lockFile(lockedFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, Low(rangeLength),
                            High(rangeLength), &at)) {
            return Failed(::GetLastError());
        }
        file = lockedFile;
        offset = rangeOffset;
        length = rangeLength;
        return Result::kLocked;
    }

    // The same try through a handle opened for overlapped I/O, waited for until deadline (a
    // GetTickCount64 value), for the process's end: a request that the system holds longer (a
    // share that stopped answering) is cancelled and abandoned, and `io`, which `done` signals,
    // must then stay where it is until the process ends. A lock taken so is never let go: the
    // process ends with it.
    [[nodiscard]] Result TryLockUntil(const LogFileCalls& calls, HANDLE overlappedFile, ULONGLONG rangeOffset,
                                      ULONGLONG rangeLength, OVERLAPPED& io, HANDLE done, ULONGLONG deadline) {
        Unlock();
        io = Position(rangeOffset);
        io.hEvent = done;
        if (!calls.lockFile(overlappedFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, Low(rangeLength),
                            High(rangeLength), &io)) {
            if (::GetLastError() != ERROR_IO_PENDING) return Failed(::GetLastError());
            const ULONGLONG now = ::GetTickCount64();
            if (::WaitForSingleObject(done, now >= deadline ? 0 : static_cast<DWORD>(deadline - now)) !=
                WAIT_OBJECT_0) {
                ::CancelIoEx(overlappedFile, &io);
                return Result::kAbandoned;
            }
            DWORD unused = 0;
            if (!::GetOverlappedResult(overlappedFile, &io, &unused, FALSE)) return Failed(::GetLastError());
        }
        return Result::kLocked;
    }

    // Lets go of the range through `lockedFile` whoever took it there, this object or not: for a
    // lock that a thread the system ended took and never noted.
    static void UnlockAnyway(HANDLE lockedFile, ULONGLONG rangeOffset, ULONGLONG rangeLength) {
        OVERLAPPED at = Position(rangeOffset);
        ::UnlockFileEx(lockedFile, 0, Low(rangeLength), High(rangeLength), &at);
    }

    void Unlock() {
        if (file == INVALID_HANDLE_VALUE) return;
        OVERLAPPED at = Position(offset);
        ::UnlockFileEx(file, 0, Low(length), High(length), &at);
        file = INVALID_HANDLE_VALUE;
    }

private:
    static Result Failed(DWORD error) {
        return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ? Result::kNoLocks : Result::kTaken;
    }
    static DWORD Low(ULONGLONG value) { return static_cast<DWORD>(value); }
    static DWORD High(ULONGLONG value) { return static_cast<DWORD>(value >> 32); }
    static OVERLAPPED Position(ULONGLONG value) {
        OVERLAPPED at = {};
        at.Offset = Low(value);
        at.OffsetHigh = High(value);
        return at;
    }

    HANDLE file = INVALID_HANDLE_VALUE;  // the locked file; INVALID_HANDLE_VALUE while nothing is locked
    ULONGLONG offset = 0;
    ULONGLONG length = 0;
};

}  // namespace UtilsLib
