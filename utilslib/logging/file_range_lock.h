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

    // Tries once, without waiting. Answers true only when the range is locked now: another
    // handle holding part of it (ERROR_LOCK_VIOLATION) and a file system or redirector that keeps
    // no locks (ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION) alike answer false, since a lock that
    // was not granted keeps nobody out.
    [[nodiscard]] bool TryLock(HANDLE lockedFile, ULONGLONG rangeOffset, ULONGLONG rangeLength) {
        Unlock();
        OVERLAPPED at = Position(rangeOffset);
        if (!::LockFileEx(lockedFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, Low(rangeLength),
                          High(rangeLength), &at)) {
            return false;
        }
        file = lockedFile;
        offset = rangeOffset;
        length = rangeLength;
        return true;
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

    HANDLE file = INVALID_HANDLE_VALUE;  // the locked file; INVALID_HANDLE_VALUE while nothing is locked
    ULONGLONG offset = 0;
    ULONGLONG length = 0;
};

}  // namespace UtilsLib
