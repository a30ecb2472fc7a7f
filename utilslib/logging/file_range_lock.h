#pragma once

#include <windows.h>

namespace UtilsLib {

// An exclusive lock on a byte range of an open file, held until Unlock() or until it is dropped.
// The log's writers use one such lock among themselves, to take turns at the file, on a byte that
// no file ever reaches: on Windows a lock makes other handles' reads and writes of its range fail,
// under Wine it only keeps other handles from locking the range.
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
        kLocked,   // the range is locked now
        kTaken,    // another handle holds part of it (or any other failure): try again later
        kNoLocks,  // the file system or redirector keeps no locks (ERROR_NOT_SUPPORTED,
                   // ERROR_INVALID_FUNCTION): no try will ever lock it
    };

    // Tries once, without waiting. A lock that was not granted keeps nobody out, whatever the
    // reason.
    [[nodiscard]] Result TryLock(HANDLE lockedFile, ULONGLONG rangeOffset, ULONGLONG rangeLength) {
        Unlock();
        OVERLAPPED at = Position(rangeOffset);
        if (!lockFile(lockedFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, Low(rangeLength),
                      High(rangeLength), &at)) {
            const DWORD error = ::GetLastError();
            return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ? Result::kNoLocks : Result::kTaken;
        }
        file = lockedFile;
        offset = rangeOffset;
        length = rangeLength;
        return Result::kLocked;
    }

    void Unlock() {
        if (file == INVALID_HANDLE_VALUE) return;
        OVERLAPPED at = Position(offset);
        ::UnlockFileEx(file, 0, Low(length), High(length), &at);
        file = INVALID_HANDLE_VALUE;
    }

private:
    static DWORD Low(ULONGLONG value) { return static_cast<DWORD>(value); }
    static DWORD High(ULONGLONG value) { return static_cast<DWORD>(value >> 32); }
    static OVERLAPPED Position(ULONGLONG value) {
        OVERLAPPED at = {};
        at.Offset = Low(value);
        at.OffsetHigh = High(value);
        return at;
    }

    friend struct LogFileTestAccess;

    HANDLE file = INVALID_HANDLE_VALUE;  // the locked file; INVALID_HANDLE_VALUE while nothing is locked
    // Always the system's call; a test puts a stand-in here for a file system that keeps no locks,
    // which Wine cannot be made to be.
    decltype(&::LockFileEx) lockFile = &::LockFileEx;
    ULONGLONG offset = 0;
    ULONGLONG length = 0;
};

}  // namespace UtilsLib
