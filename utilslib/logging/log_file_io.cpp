#include "utilslib/logging/log_file_io.h"

#include <cstring>
#include <utility>

#include "utilslib/logging/log_file_opener.h"
#include "utilslib/runtime/dcheck.h"

namespace UtilsLib {
namespace {

LARGE_INTEGER Offset(ULONGLONG value) {
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(value);
    return offset;
}

}  // namespace

DWORD LogFileIo::Open(const std::string& path) {
    const DWORD error = LogFileOpener(path, calls).Open(&handle);
    if (error != ERROR_SUCCESS) return error;
    MoveToEnd();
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
    return ERROR_SUCCESS;
}

void LogFileIo::MoveToEnd() {
    LARGE_INTEGER end = {};
    // 64-bit: past 4 GiB a 32-bit move fails and the lines would overwrite the start.
    if (::SetFilePointerEx(handle.Get(), Offset(0), &end, FILE_END)) size = static_cast<ULONGLONG>(end.QuadPart);
}

bool LogFileIo::MoveTo(ULONGLONG offset) {
    return ::SetFilePointerEx(handle.Get(), Offset(offset), nullptr, FILE_BEGIN) != FALSE;
}

bool LogFileIo::MeasureEnd(ULONGLONG* end) const {
    LARGE_INTEGER measured = {};
    if (!IsOpen() || !::GetFileSizeEx(handle.Get(), &measured)) return false;
    *end = static_cast<ULONGLONG>(measured.QuadPart);
    return true;
}

bool LogFileIo::EndsWithLineEnd() {
    if (size == 0) return true;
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
    const bool readOne = calls.readFile(handle.Get(), &last, 1, &read, &at) && read == 1;
    if (!readOne) (void)MoveTo(size);
    return !readOne || last == '\n';
}

bool LogFileIo::Write(const char* data, DWORD length, DWORD* written) {
    *written = 0;
    bool ok = false;
    if (endDeadline != 0) {
        // The data must outlive a write that is abandoned: it is moved into the write buffer,
        // which lives as long as the process (a run is there already).
        UTILSLIB_DCHECK(length <= sizeof(writeBuffer));
        if (data != writeBuffer) std::memmove(writeBuffer, data, length);
        ok = TransferBeforeEnd(true, writeBuffer, length, size, written);
    } else {
        ok = calls.writeFile(handle.Get(), data, length, written, nullptr) != FALSE;
    }
    size += *written;
    return ok && *written == length;
}

FileRangeLock::Result LogFileIo::TryLock(FileRangeLock& lock, ULONGLONG offset, ULONGLONG length) {
    const bool bounded = endDeadline != 0 && overlappedHandle.IsValid() && endIoDone.IsValid();
    const FileRangeLock::Result locked = bounded ? lock.TryLockUntil(calls, overlappedHandle.Get(), offset, length,
                                                                     endIo, endIoDone.Get(), endDeadline)
                                                 : lock.TryLock(calls, handle.Get(), offset, length);
    if (locked == FileRangeLock::Result::kAbandoned) endIoAbandoned = true;
    return locked;
}

bool LogFileIo::TransferBeforeEnd(bool writing, char* data, DWORD length, ULONGLONG offset, DWORD* moved) {
    *moved = 0;
    if (endIoAbandoned) return false;
    if (!overlappedHandle.IsValid() || !endIoDone.IsValid()) {
        // No handle whose I/O can be abandoned: the file system refused it. The synchronous call.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return (writing ? calls.writeFile(handle.Get(), data, length, moved, &at)
                        : calls.readFile(handle.Get(), data, length, moved, &at)) != FALSE;
    }
    endIo = OVERLAPPED();
    endIo.Offset = static_cast<DWORD>(offset);
    endIo.OffsetHigh = static_cast<DWORD>(offset >> 32);
    endIo.hEvent = endIoDone.Get();
    const BOOL started = writing ? calls.writeFile(overlappedHandle.Get(), data, length, nullptr, &endIo)
                                 : calls.readFile(overlappedHandle.Get(), data, length, nullptr, &endIo);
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

}  // namespace UtilsLib
