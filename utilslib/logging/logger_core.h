#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

#include "utilslib/logging/log_switches.h"
#include "utilslib/logging/log_writer.h"
#include "utilslib/logging/record_queue.h"
#include "utilslib/runtime/condition_variable.h"
#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/process_end.h"
#include "utilslib/runtime/thread_annotations.h"
#include "utilslib/runtime/unique_any.h"

namespace UtilsLib {

// What a Logger's producers and its writer thread share: the switches, the queue, the writer, and
// the writer thread's body. It lives apart from the Logger, so that a writer that a stop gave up
// on (a call the system blocks) never runs on freed memory: the Logger then leaves it in place
// for the rest of the process. Registered for the process's end while a writer was started, it
// writes what is queued however the process ends (docs/logging.md, "The end of the process").
//
// A drain asks the running writer for a pass at once and waits, bounded, until every record
// queued before it is in the file: Flush() and a crash both drain, and the writer keeps running.
//
// Thread safety: Queue(), Drain() and the switches (LogSwitches) from any thread; RunWriter() on
// the writer thread alone; the rest on the owning thread while no writer runs.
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

    // Before the writer thread starts: registers for the process's end (throws what
    // ProcessEnd::Add throws, with nothing registered), and opens the log while logging is on, so
    // that an end never has to (opening asks the heap, which a crashing thread may hold).
    void BeforeWriterStarts();
    // Once it runs: learns which thread writes. With thread INVALID_HANDLE_VALUE: the start
    // failed, and no writer runs.
    void WriterStarted(HANDLE thread, DWORD threadId);
    // The owner stops the writer: what is queued after that stays queued, also at the end of the
    // process. A writer that the exit stopped has records queued during the rest of the exit
    // written at its very end.
    void OwnerStops() { stoppedByOwner = true; }

    // What a drain came to.
    enum class DrainResult {
        kDrained,     // every record queued before the drain was handed to the file
        kDropped,     // they were dropped (the file could not be opened, or a mask is 0), or there
                      // were none and the file could not be opened
        kTimedOut,    // the deadline came first
        kNotWriting,  // no writer runs to drain
    };
    // Asks the writer for a pass at once and blocks until every record queued before the call has
    // been handed to the file, or until deadline (a GetTickCount64 value). With forEnd, the pass
    // reads no settings (a crashing thread may hold their lock), starts no cut and frees nothing.
    DrainResult Drain(ULONGLONG deadline, bool forEnd) UTILSLIB_EXCLUDES(drainLock);
    // Returns whether records wait for the file: queued, or taken by the writer and not written.
    // The queue first: the writer marks what it holds before it empties the queue.
    bool RecordsWaiting() UTILSLIB_EXCLUDES(queueLock) { return QueuedRecordCount() != 0 || writerHoldsRecords; }

    // The writer thread: reload the switches, take the whole queue, hand it to the writer, pause
    // ~300 ms (less when a drain is asked for); once asked to stop, a last pass, and up to 5 s
    // more for a log it cannot have.
    void RunWriter();

    // Hands the batch to the writer: drops it when a mask is 0, and switches logging off until the
    // next settings load when the file cannot be opened. Returns false when it dropped records.
    bool WriteBatch(DWORD turnWaitMs);

    // The process ends. A crash drains the running writer, bounded, and leaves it running; once
    // the system has ended every thread but this one (ExitProcess), what the writer held and what
    // is queued are written on this thread, with every read and write bounded. Nothing at all when
    // nothing is queued or held, when a stop gave the writer up, or on the writer's own thread.
    void AtProcessEnd(End end, ULONGLONG deadline) override;
    // A stack overflow goes unhandled: the writer watches the overflowing thread until deadline,
    // and ends the process should the system end that thread alone (Wine does, out of stack): a
    // running writer would otherwise keep the process alive.
    void AfterUnhandledStackOverflow(ULONGLONG deadline) override;

    // The filter that producers read without a lock, and the switches set in code.
    LogSwitches switches;
    // Records waiting for the writer, oldest first, each as its line.
    const std::unique_ptr<RecordQueue> records UTILSLIB_PT_GUARDED_BY(queueLock);
    CriticalSection queueLock;
    // The log file and what is on its way there: the writer thread's while it runs, the owning
    // thread's before it starts and after it stops.
    const std::unique_ptr<LogWriter> writer;

private:
    // One pass: the switches (unless a drain for an end is asked), the queue taken whole, the
    // batch handed to the file; a drain asked before the pass is done once the batch is empty.
    // A drain (not an end's) whose pass finds no log open tries to open it, so that a log that
    // cannot be opened is reported also when nothing was queued.
    void WritePass(ULONGLONG drainsAskedBeforePass) UTILSLIB_EXCLUDES(queueLock, drainLock);
    // The pause after a pass: short while a drain waits for a held log, else the idle wait.
    void PauseAfterPass(ULONGLONG drainsAskedBeforePass);
    void IdleWait(ULONGLONG drainsAskedBeforePass);
    void Pause();
    // On the writer thread: ends the process once a crashed thread that it watches has ended
    // alone; stops watching once the watch's deadline has passed.
    void EndProcessIfCrashedThreadEnded();
    // Moves every queued record to the writer, behind what it holds still; the spares the
    // producers left alone are freed once the lock is let go, unless a drain for an end runs.
    void TakeQueuedRecords(bool freeSpares) UTILSLIB_EXCLUDES(queueLock);
    size_t QueuedRecordCount() UTILSLIB_EXCLUDES(queueLock);
    // Whether records wait in the queue or the writer; when the queue's lock cannot be had by
    // deadline (the crashing thread may hold it), returns true.
    bool HoldsRecords(ULONGLONG deadline) UTILSLIB_EXCLUDES(queueLock);
    // Drains up to `asked` are done, by a pass that wrote its batch or dropped it; wakes whoever
    // waits for them.
    void MarkDrained(ULONGLONG asked, bool dropped) UTILSLIB_EXCLUDES(drainLock);
    // The writer's body has returned: no drain waits for it any longer.
    void MarkWriterEnded() UTILSLIB_EXCLUDES(drainLock);
    // At the end, once the system has ended the other threads: whether the writer's body had
    // returned (false when the lock was left held by a thread the system ended).
    bool WriterReturnedAtEnd() UTILSLIB_EXCLUDES(drainLock);
    // On the thread that ends the process, once the system has ended every other: writes what
    // the writer held and what is queued, trying until deadline, taking no lock and nothing from
    // the heap.
    // (No lock analysis: it reads the queue without its lock, on purpose.)
    void FinishEndedWriter(ULONGLONG deadline) UTILSLIB_NO_THREAD_SAFETY_ANALYSIS;

    std::atomic<bool>& stopRequested;
    const std::atomic<bool>& givenUp;
    // The writer has records in hand: set under the queue's lock as it takes a non-empty queue,
    // cleared once its batch is written.
    std::atomic<bool> writerHoldsRecords{false};
    std::atomic<DWORD> writerThreadId{0};
    UniqueHandle writerThread;               // a handle of its own, for waking it and for the end
    std::atomic<bool> finishedAtEnd{false};  // an end has finished the writer's work already
    std::atomic<bool> stoppedByOwner{false};
    // An end's drain timed out, and the writer has not finished a drain since: whatever holds it
    // would hold a later end's too, which then does not wait.
    std::atomic<bool> stuckAtEnd{false};
    bool registered = false;  // with ProcessEnd; the owning thread's
    // A thread whose stack overflow went unhandled, watched by the writer until crashWatchUntil;
    // null while none is. The first such crash is watched.
    std::atomic<HANDLE> crashedThread{nullptr};
    std::atomic<ULONGLONG> crashWatchUntil{0};

    // Drains: numbered as they are asked; the writer takes the newest number before it takes the
    // queue, and once that pass has written its batch, every drain up to it is done.
    std::atomic<ULONGLONG> drainsAsked{0};
    std::atomic<ULONGLONG> endDrainsAsked{0};  // the newest asked by an end
    std::atomic<ULONGLONG> drainsUntil{0};     // the latest deadline asked: the writer retries until then
    ULONGLONG drainedThrough = 0;              // the writer thread's own count of drainsDone
    CriticalSection drainLock;
    ConditionVariable drainProgress;  // woken as drains are done and as the writer ends
    ULONGLONG drainsDone UTILSLIB_GUARDED_BY(drainLock) = 0;
    // The drains that the last pass to drop its batch was doing: after drainsDropFrom, up to and
    // with drainsDropTo.
    ULONGLONG drainsDropFrom UTILSLIB_GUARDED_BY(drainLock) = 0;
    ULONGLONG drainsDropTo UTILSLIB_GUARDED_BY(drainLock) = 0;
    bool writerRunning UTILSLIB_GUARDED_BY(drainLock) = false;  // from the start until the body returns
};

}  // namespace UtilsLib
