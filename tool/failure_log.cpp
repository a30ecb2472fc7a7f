#include "tool/failure_log.h"

#include <windows.h>

#include <vector>

#include "utilslib/logging/logger.h"

namespace {

bool writerStarted = false;

// Windows keeps no path longer than this many UTF-16 units.
const size_t kLongestPathUnits = 32768;

// The path of this executable, whole, however long; empty when it cannot be had.
std::wstring ExecutablePathW() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::wstring();
        // A path cut off to fit fills the buffer exactly; whether the last error says so differs
        // between systems.
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        if (buffer.size() >= kLongestPathUnits) return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string PathInThisCodePage(const std::wstring& path) {
    if (path.empty()) return std::string();
    const int wideLength = static_cast<int>(path.size());
    // UTF-8 holds every name, and takes no default character: a name it refuses is broken (half a
    // surrogate pair). Any other code page must hold each character exactly: a best-fit stand-in
    // (a plain "t" for a full-width one) could name another folder.
    const bool utf8 = ::GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* const usedDefaultOut = utf8 ? nullptr : &usedDefault;
    const int length = ::WideCharToMultiByte(CP_ACP, flags, path.data(), wideLength, nullptr, 0, nullptr,
                                             usedDefaultOut);
    if (length <= 0 || usedDefault) return std::string();
    std::string narrow(static_cast<size_t>(length), '\0');
    const int converted = ::WideCharToMultiByte(CP_ACP, flags, path.data(), wideLength, &narrow[0], length, nullptr,
                                                usedDefaultOut);
    if (converted != length || usedDefault) return std::string();
    return narrow;
}

std::string LogPathForExecutable(const std::string& executablePath) {
    if (executablePath.empty()) return std::string();
    const size_t nameStart = executablePath.find_last_of("\\/") + 1;  // 0 when there is no folder
    const size_t extension = executablePath.rfind('.');
    const size_t baseEnd = extension != std::string::npos && extension > nameStart ? extension : executablePath.size();
    return executablePath.substr(0, baseEnd) + ".log";
}

void StartFailureLog() {
    if (writerStarted) return;
    UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
    logger->SetLogFilePath(LogPathForExecutable(PathInThisCodePage(ExecutablePathW())));
    writerStarted = logger->Start();
}

void StopFailureLog() {
    if (!writerStarted) return;
    UtilsLib::Logger::Instance()->Stop();
    writerStarted = false;
}
