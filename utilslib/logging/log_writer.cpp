#include <exception>

#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"

namespace UtilsLib {
namespace {

const DWORD kIdleSleepMs = 100;
const DWORD kIdleSleepsPerPass = 3;

}  // namespace

void Logger::Run() {
    for (;;) {
        const bool stopping = stopRequested;
        if (stopping && batch.empty() && QueuedRecordCount() == 0) return;
        try {
            WritePass();
        } catch (const std::exception&) {
            // Memory ran short somewhere in the pass. Nothing is lost: what was not written is
            // still in the batch or the queue, and the pause gives the process room to recover.
            TimeService->Sleep(kIdleSleepMs);
            continue;
        }
        // A pass begun after the stop was asked for took every record queued before it. Records
        // that producers go on queueing meanwhile do not hold the stop up for ever.
        if (stopping) return;
    }
}

void Logger::WritePass() {
    LoadSettings();
    if (batch.empty()) {
        CriticalSectionGuard guard(queueLock);
        batch.swap(records);
    }
    // Written outside the lock: producers never wait for the file.
    while (!batch.empty()) {
        WriteRecord(batch.front());
        batch.pop_front();
    }
    IdleWait();
}

size_t Logger::QueuedRecordCount() {
    CriticalSectionGuard guard(queueLock);
    return records.size();
}

void Logger::IdleWait() {
    for (DWORD slept = 0; slept < kIdleSleepsPerPass; ++slept) {
        if (stopRequested) return;
        ThreadActivityRegistry::Touch(threadId);
        TimeService->Sleep(kIdleSleepMs);
    }
}

HANDLE Logger::OpenLogFile() const {
    // Others may read the log while it is written, but neither write nor delete it.
    return createFile(logFilePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void Logger::WriteRecord(const std::string& record) {
    if (levelMask == 0 || categoryMask == 0) return;

    // One buffer for every line, so that writing a record allocates nothing once it has grown.
    lineBuffer.assign(record).append("\r\n");

    if (!logFile.IsValid()) {
        logFile.Reset(OpenLogFile());
        if (!logFile.IsValid()) {
            // Producers stop queueing until the next settings load switches logging on again.
            enabled = false;
            return;
        }
        LARGE_INTEGER size = {};
        ::GetFileSizeEx(logFile.Get(), &size);
        logFileSize = static_cast<DWORD>(size.QuadPart);  // the low 32 bits
        // 64-bit: past 4 GiB a 32-bit move fails and the lines would overwrite the start.
        const LARGE_INTEGER noDistance = {};
        ::SetFilePointerEx(logFile.Get(), noDistance, nullptr, FILE_END);
    }

    if (!truncationDisabled) TruncateLogFile(lineBuffer);

    DWORD written = 0;
    ::WriteFile(logFile.Get(), lineBuffer.data(), static_cast<DWORD>(lineBuffer.size()), &written, nullptr);
    if (!truncationDisabled) logFileSize += written;
}

}  // namespace UtilsLib
