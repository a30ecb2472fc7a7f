#include <memory>
#include <new>

#include "utilslib/logging/log_record.h"
#include "utilslib/logging/logger.h"

namespace UtilsLib {
namespace {

const DWORD kTruncationThresholdBytes = 0x40000000;  // 1 GiB
const DWORD kKeptBytes = 0x3200000;                  // 50 MiB
const LONGLONG kLargestCountedSize = 0xFFFFFFFF;

LARGE_INTEGER Offset(LONGLONG value) {
    LARGE_INTEGER offset;
    offset.QuadPart = value;
    return offset;
}

}  // namespace

void Logger::TruncateLogFile(const std::string& line) {
    // Unsigned 32-bit, as logFileSize counts.
    if (logFileSize + static_cast<DWORD>(line.size()) < kTruncationThresholdBytes) return;

    // Without the buffer nothing is touched: the line goes to the end of the file as it is,
    // and a later record tries again.
    std::unique_ptr<char[]> kept(new (std::nothrow) char[kKeptBytes]);
    if (!kept) return;

    // The kept part ends where logFileSize points. logFileSize holds only the low 32 bits of a
    // file that was already larger than 4 GiB when opened; the newest bytes of such a file
    // are at its real end.
    LONGLONG keptEnd = logFileSize;
    LARGE_INTEGER realSize = {};
    if (::GetFileSizeEx(logFile.Get(), &realSize) && realSize.QuadPart > kLargestCountedSize) {
        keptEnd = realSize.QuadPart;
    }
    const LONGLONG keptStart = keptEnd > kKeptBytes ? keptEnd - kKeptBytes : 0;
    ::SetFilePointerEx(logFile.Get(), Offset(keptStart), nullptr, FILE_BEGIN);
    DWORD keptCount = 0;
    ::ReadFile(logFile.Get(), kept.get(), kKeptBytes, &keptCount, nullptr);

    logFile.Reset();
    const bool deleted = ::DeleteFileA(logFilePath.c_str()) != FALSE;
    logFile.Reset(OpenLogFile());
    // No file could be opened. If the old one was deleted the kept bytes are lost with it;
    // either way the next record opens the file afresh and measures it again.
    if (!logFile.IsValid()) return;
    if (!deleted) {
        // A reader that does not share deletion keeps the old file in place, and the open found
        // it with its contents: empty it, so that the marker still lands at offset 0.
        ::SetFilePointerEx(logFile.Get(), Offset(0), nullptr, FILE_BEGIN);
        if (!::SetEndOfFile(logFile.Get())) {
            // The old contents stay whole; the line is appended after them.
            ::SetFilePointerEx(logFile.Get(), Offset(0), &realSize, FILE_END);
            logFileSize = static_cast<DWORD>(realSize.QuadPart);
            return;
        }
    }

    const std::string marker = "** Log file was truncated at " + FormatTimestamp() + "**\r\n\r\n";
    DWORD written = 0;
    ::WriteFile(logFile.Get(), marker.data(), static_cast<DWORD>(marker.size()), &written, nullptr);
    if (keptCount > 0) ::WriteFile(logFile.Get(), kept.get(), keptCount, &written, nullptr);

    LARGE_INTEGER newSize = {};
    ::GetFileSizeEx(logFile.Get(), &newSize);
    logFileSize = static_cast<DWORD>(newSize.QuadPart);
}

}  // namespace UtilsLib
