#include <exception>

#include "utilslib/logging/log_file.h"
#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"

namespace UtilsLib {
namespace {

const DWORD kIdleSleepMs = 100;
const DWORD kIdleSleepsPerPass = 3;
// Kept while the log cannot be had or written; beyond that the oldest go.
const size_t kMaxHeldRecords = 10000;
// How long a stopping writer waits for a log it cannot have: 5 s, in pauses.
const int kPausesWaitingAtStop = 50;

}  // namespace

void Logger::Run() {
    for (;;) {
        const bool stopping = stopRequested;
        if (stopping && batch.empty() && QueuedRecordCount() == 0) break;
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
        if (stopping) break;
    }

    // What is left is waiting for a log it cannot have just now; give it a little longer.
    for (int pause = 0; !batch.empty() && pause < kPausesWaitingAtStop; ++pause) {
        try {
            Pause();
            WriteBatch();
        } catch (const std::exception&) {
        }
    }
    // The writer that comes next, perhaps in another process, may have the file now.
    logFile->Close();
}

void Logger::WritePass() {
    LoadSettings();
    TakeQueuedRecords();
    WriteBatch();
    IdleWait();
}

void Logger::TakeQueuedRecords() {
    CriticalSectionGuard guard(queueLock);
    if (batch.empty()) {
        batch.swap(records);
        return;
    }
    // Behind the left-overs of an earlier pass. A record leaves the queue only once it is in the
    // batch, so running out of memory half way loses none.
    while (!records.empty()) {
        batch.push_back(std::move(records.front()));
        records.pop_front();
    }
}

void Logger::WriteBatch() {
    // A turn at the file lasts one batch at most, so that the writers of other processes append
    // between this writer's passes; it ends on every way out of the batch.
    struct EndTurnOnExit {
        LogFile& file;
        ~EndTurnOnExit() { file.EndTurn(); }
    } endTurn{*logFile};
    // Written outside the lock: producers never wait for the file.
    while (!batch.empty()) {
        if (!WriteRecord(batch.front())) {
            while (batch.size() > kMaxHeldRecords) batch.pop_front();
            return;
        }
        batch.pop_front();
    }
}

size_t Logger::QueuedRecordCount() {
    CriticalSectionGuard guard(queueLock);
    return records.size();
}

void Logger::IdleWait() {
    for (DWORD slept = 0; slept < kIdleSleepsPerPass; ++slept) {
        if (stopRequested) return;
        Pause();
    }
}

void Logger::Pause() {
    ThreadActivityRegistry::Touch(threadId);
    TimeService->Sleep(kIdleSleepMs);
}

bool Logger::WriteRecord(const std::string& record) {
    if (levelMask == 0 || categoryMask == 0) return true;

    // One buffer for every line, so that writing a record allocates nothing once it has grown.
    lineBuffer.assign(record).append("\r\n", 2);

    if (!logFile->IsOpen()) {
        switch (logFile->Open()) {
            case LogFile::OpenResult::kOpened:
                break;
            case LogFile::OpenResult::kHeldByAnotherProcess:
                // Logging stays on; the record waits for the file.
                return false;
            case LogFile::OpenResult::kFailed:
                // Producers stop queueing until the next settings load switches logging on again.
                enabled = false;
                return true;
        }
    }

    // Another writer appends or cuts just now: the record waits, as for a held file.
    if (!logFile->TakeTurn()) return false;
    if (!truncationDisabled) TruncateLogFile(lineBuffer);
    // A failed write closes the file and keeps the record, for the next try after the reopen.
    return logFile->Append(lineBuffer);
}

void Logger::TruncateLogFile(const std::string& line) { logFile->TruncateIfFull(line.size()); }

}  // namespace UtilsLib
