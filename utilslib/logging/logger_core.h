#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

#include "utilslib/logging/log_writer.h"
#include "utilslib/logging/record_queue.h"
#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/process_end.h"
#include "utilslib/runtime/thread_annotations.h"
#include "utilslib/runtime/unique_any.h"

namespace UtilsLib {

// What a Logger's producers and its writer thread share: the filter, the queue, the writer, and
// the writer thread's body. It lives apart from the Logger, so that a writer that a stop gave up
// on (a call the system blocks) never runs on freed memory: the Logger then leaves it in place
// for the rest of the process. Registered for the process's end while a writer was started, it
// writes what is queued however the process ends (docs/logging.md, "The end of the process").
//
// Thread safety: Queue(), the filter's fields, LoadSettings() and the switches in code from any
// thread; RunWriter() on the writer thread alone; the rest on the owning thread while no writer
// runs.
class LoggerCore final : public IProcessEndWork {
public:
    // stopRequested and givenUp are the writer thread's flags (Thread), which outlive it too.
    LoggerCore(std::atomic<bool>& stopRequested, const std::atomic<bool>& givenUp);
    ~LoggerCore();
    LoggerCore(const LoggerCore&) = delete;
    LoggerCore& operator=(const LoggerCore&) = delete;

    // A producer's step: appends a formatted record to the queue. A new block, when one is
    // needed, is made with the lock let go. Throws std::bad_alloc, queueing nothing, without one.
    void Queue(const char* record, size_t length) UTILSLIB_EXCLUDES(queueLock);

    // Copies the switches from the process-wide LiveRegSettings into the filter, but for those
    // set in code, which keep their values; at the end of construction and at the start of every
    // writer pass.
    void LoadSettings() UTILSLIB_EXCLUDES(switchesLock);
    // The last step of construction: refresh the process-wide settings, then load them.
    void LoadSettingsAtConstruction();

    // The switches a program may set in code (Logger::SetLoggingEnabled and its kin).
    enum class Switch { kEnabled, kLevelMask, kCategoryMask, kTruncationDisabled };
    // Sets a switch in code: the filter takes the value at once, and every later settings load
    // keeps it in place of the registry's. Thread-safe.
    void SetInCode(Switch which, DWORD value) UTILSLIB_EXCLUDES(switchesLock);
    // Forgets every value set in code, and loads the settings: each switch follows the registry
    // again. Thread-safe.
    void LeaveSwitchesToRegistry() UTILSLIB_EXCLUDES(switchesLock);

    // Before and after the writer thread starts: registers for the process's end (throws
    // std::bad_alloc, with nothing registered), then learns which thread writes.
    void BeforeWriterStarts();
    void WriterStarted(HANDLE thread, DWORD threadId);
    // The owner stops the writer: what is queued after that stays queued, also at the end of the
    // process. A writer that the exit stopped has records queued during the rest of the exit
    // written at its very end.
    void OwnerStops() { stoppedByOwner = true; }

    // The writer thread: reload the switches, take the whole queue, hand it to the writer, pause
    // ~300 ms; once asked to stop, a last pass, and up to 5 s more for a log it cannot have.
    void RunWriter();

    // Hands the batch to the writer: drops it when a mask is 0, and switches logging off until the
    // next settings load when the file cannot be opened.
    void WriteBatch(DWORD turnWaitMs);

    // The process ends: a running writer is asked to stop and waited for; one that the system
    // ended in the middle of its work is finished on this thread. Nothing at all when nothing is
    // queued or held, when a stop gave the writer up, or on the writer's own thread.
    void AtProcessEnd(End end, ULONGLONG deadline) override;

    std::atomic<bool> enabled;             // master switch; cleared when the file cannot be opened
    std::atomic<DWORD> categoryMask;       // categories that pass the filter
    std::atomic<DWORD> levelMask;          // levels that pass the filter
    std::atomic<bool> stackLogging;        // copy of "stack_logging"; nothing reads it
    std::atomic<bool> truncationDisabled;  // "orvosvc_disable_log_truncation": the log is never cut
    // Records waiting for the writer, oldest first, each as its line.
    const std::unique_ptr<RecordQueue> records UTILSLIB_PT_GUARDED_BY(queueLock);
    CriticalSection queueLock;
    // The log file and what is on its way there: the writer thread's while it runs, the owning
    // thread's before it starts and after it stops.
    const std::unique_ptr<LogWriter> writer;

private:
    // A switch's value set in code, if any.
    struct CodeValue {
        bool set = false;
        DWORD value = 0;
    };
    static const size_t kSwitchCount = 4;

    // Stores a switch's value into the filter.
    void Apply(Switch which, DWORD value);

    // Guards what the program set in code, so that a settings load never stores the registry's
    // value over one that a program sets meanwhile.
    CriticalSection switchesLock;
    CodeValue inCode[kSwitchCount] UTILSLIB_GUARDED_BY(switchesLock);
    // "orvosvc_disable_log_truncation" as the registry last had it: its absence keeps it.
    bool registryTruncationDisabled UTILSLIB_GUARDED_BY(switchesLock) = false;

    // Where the writer thread is, for an end that finds it ended by the system.
    enum class Phase {
        kIdle,     // between passes: the batch and the queue are whole
        kTaking,   // moving the queue behind the batch, under the queue's lock
        kWriting,  // handing the batch to the file
    };

    void WritePass() UTILSLIB_EXCLUDES(queueLock);
    void IdleWait() UTILSLIB_EXCLUDES(queueLock);
    void Pause() UTILSLIB_EXCLUDES(queueLock);
    // Moves every queued record to the writer, behind what it holds still; the spares the
    // producers left alone are freed once the lock is let go.
    void TakeQueuedRecords() UTILSLIB_EXCLUDES(queueLock);
    size_t QueuedRecordCount() UTILSLIB_EXCLUDES(queueLock);
    // Whether records wait in the queue or the writer; at the end of the process, when the
    // queue's lock cannot be had by deadline, answers true.
    bool HoldsRecordsAtEnd(End end, ULONGLONG deadline) UTILSLIB_EXCLUDES(queueLock);
    // On the thread that ends the process, once the system has ended the writer's: writes what
    // the writer held and what is queued, trying until deadline.
    void FinishEndedWriter(ULONGLONG deadline) UTILSLIB_EXCLUDES(queueLock);

    std::atomic<bool>& stopRequested;
    const std::atomic<bool>& givenUp;
    std::atomic<Phase> phase{Phase::kIdle};
    std::atomic<bool> writerHoldsRecords{false};  // the batch was not empty at the end of a pass
    std::atomic<DWORD> writerThreadId{0};
    UniqueHandle writerThread;               // a handle of its own, for the end of the process
    UniqueHandle writerEnded;                // set once RunWriter() has returned
    std::atomic<bool> finishedAtEnd{false};  // an end has finished the writer's work already
    std::atomic<bool> stoppedByOwner{false};
    // The process is ending: the writer's last pass reads no settings, whose lock the crashing
    // thread may hold (a change listener that crashed).
    std::atomic<bool> endingProcess{false};
    // An end waited for the writer in vain: whatever holds it would hold a later end's writing too.
    std::atomic<bool> stuckAtEnd{false};
    std::atomic<ULONGLONG> writingSince{0};  // GetTickCount64 when the pass began to write
    bool registered = false;                 // with ProcessEnd; the owning thread's
};

}  // namespace UtilsLib
