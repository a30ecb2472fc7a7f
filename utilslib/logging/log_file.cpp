#include "utilslib/logging/log_file.h"

#include <memory>
#include <new>

#include "utilslib/logging/log_record.h"

namespace UtilsLib {
namespace {

const ULONGLONG kBackOffBytes = 1024 * 1024;
// The marker with the widest time text FormatTimestamp can give.
const ULONGLONG kMaxMarkerBytes = 29 + 48 + 6;

// A cut rewrites the first marker-plus-kept bytes before it ends the file. The kept range of any
// file that a line can take to the threshold lies beyond them, so at every step of a cut the
// newest bytes are still in the file, wherever the process stops.
static_assert(LogFile::kTruncationThresholdBytes - LogFile::kMaxLineBytes >=
                  kMaxMarkerBytes + 2ULL * LogFile::kKeptBytes,
              "a cut could overwrite the bytes it keeps");

LARGE_INTEGER Offset(ULONGLONG value) {
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(value);
    return offset;
}

}  // namespace

LogFile::OpenResult LogFile::Open() {
    // Others may read the log while it is written, but neither write nor delete it.
    handle.Reset(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.IsValid()) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? OpenResult::kHeldByAnotherProcess : OpenResult::kFailed;
    }
    LARGE_INTEGER end = {};
    // 64-bit: past 4 GiB a 32-bit move fails and the lines would overwrite the start.
    ::SetFilePointerEx(handle.Get(), Offset(0), &end, FILE_END);
    size = static_cast<ULONGLONG>(end.QuadPart);
    noCutBefore = 0;
    return OpenResult::kOpened;
}

void LogFile::Truncate() {
    // Everything a cut needs comes first, so that nothing is overwritten before nothing can fail
    // for want of memory. Without the buffer the line goes to the end of the file as it is, and
    // a later line tries again.
    std::unique_ptr<char[]> kept(new (std::nothrow) char[kKeptBytes]);
    if (!kept) return;
    const std::string marker = "** Log file was truncated at " + FormatTimestamp() + "**\r\n\r\n";

    LARGE_INTEGER realEnd = {};
    const ULONGLONG end = ::GetFileSizeEx(handle.Get(), &realEnd) ? static_cast<ULONGLONG>(realEnd.QuadPart) : size;
    const ULONGLONG keptStart = end > kKeptBytes ? end - kKeptBytes : 0;
    const DWORD keptLength = static_cast<DWORD>(end - keptStart);
    DWORD read = 0;
    if (!::SetFilePointerEx(handle.Get(), Offset(keptStart), nullptr, FILE_BEGIN) ||
        !::ReadFile(handle.Get(), kept.get(), keptLength, &read, nullptr) || read != keptLength) {
        AbandonCut();   // nothing was overwritten
        return;
    }
    ReachedCutStep(CutStep::kKeptBytesRead);

    size = 0;
    if (!::SetFilePointerEx(handle.Get(), Offset(0), nullptr, FILE_BEGIN) ||
        !WriteAll(marker.data(), static_cast<DWORD>(marker.size()))) {
        AbandonCut();
        return;
    }
    ReachedCutStep(CutStep::kMarkerWritten);
    if (!WriteAll(kept.get(), keptLength)) {
        AbandonCut();
        return;
    }
    ReachedCutStep(CutStep::kKeptBytesWritten);
    // Fails while another process maps the file; the old bytes then stay behind the kept ones.
    if (!::SetEndOfFile(handle.Get())) {
        AbandonCut();
        return;
    }
    ReachedCutStep(CutStep::kFileEnded);
}

void LogFile::AbandonCut() {
    LARGE_INTEGER end = {};
    if (::SetFilePointerEx(handle.Get(), Offset(0), &end, FILE_END)) size = static_cast<ULONGLONG>(end.QuadPart);
    noCutBefore = size + kBackOffBytes;
}

}  // namespace UtilsLib
