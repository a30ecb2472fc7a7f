#include "tool/failure_log.h"

#include <windows.h>

#include <vector>

#include "utilslib/logging/logger.h"

namespace {

bool writerStarted = false;

// The path of this executable, however long.
std::string ExecutablePath() {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::string();
        if (length < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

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
    logger->SetLogFilePath(LogPathForExecutable(ExecutablePath()));
    writerStarted = logger->Start();
}

void StopFailureLog() {
    if (!writerStarted) return;
    UtilsLib::Logger::Instance()->Stop();
    writerStarted = false;
}
