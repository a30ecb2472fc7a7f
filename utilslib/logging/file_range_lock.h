#pragma once

#include <windows.h>

namespace UtilsLib {

// An exclusive lock on a byte range of an open file, held until Unlock() or until it is dropped.
// The log's writers use such locks only among themselves, to take turns at the file: under Wine
// a lock keeps other handles from locking the range, but not from reading or writing it.
//
// Thread safety: none; one owner. The file handle must outlive the lock.
class FileRangeLock {
public:
    FileRangeLock() = default;
    ~FileRangeLock() { Unlock(); }
    FileRangeLock(const FileRangeLock&) = delete;
    FileRangeLock& operator=(const FileRangeLock&) = delete;

    // Tries once, without waiting. Answers false only when another handle holds part of the
    // range. A file system that keeps no locks at all answers true, with nothing locked: the
    // writers then cannot take turns, but they still write.
    bool TryLock(HANDLE lockedFile, ULONGLONG rangeOffset, ULONGLONG rangeLength) {
        Unlock();
        OVERLAPPED at = Position(rangeOffset);
        if (::LockFileEx(lockedFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, Low(rangeLength),
                         High(rangeLength), &at)) {
            file = lockedFile;
            offset = rangeOffset;
            length = rangeLength;
            return true;
        }
        return ::GetLastError() != ERROR_LOCK_VIOLATION;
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
