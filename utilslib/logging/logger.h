#pragma once

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include "utilslib/logging/record_queue.h"
#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/thread.h"
#include "utilslib/runtime/thread_annotations.h"
#include "utilslib/runtime/thread_role.h"

namespace UtilsLib {

class LogFile;

// The process's asynchronous file logger.
//
// Any thread hands it records through Log(): a record that passes the filter (enabled, and
// its category and level each share a bit with the masks) is formatted on the caller's thread
// and copied once into the queue, as its line, lines packed back to back in blocks of 1 MiB. The
// writer thread, once started, takes the whole queue every pass and appends its records to the
// log file, one line each and a run of up to 64 KiB of lines per write, reloading the switches
// from LiveRegSettings on every pass and keeping the file below 1 GiB by cutting it in place to its
// newest 50 MiB (at exactly the line that would reach 1 GiB). Blocks whose records are written
// are kept for the producers' next records, and freed once a pass goes by without the producers
// needing them (one is always kept), so the memory a burst took returns once it is written.
// The switches come from the registry values "orvosvc_logging" and its kin.
//
// Copies of a program that log to one file share it: their writers append in turns, a batch at
// a time, each line whole at the end of the file; a writer that finds another's turn tries again
// every few milliseconds within its pass. While the file is not to be had (a program that does
// not share it holds it, the turn stays taken) or a write fails, the writer keeps what it could
// not write, at most the newest 10 000 records, and tries again on every pass. The log is only
// ever a plain file of its own: a link or a device under its name is refused like a file that
// cannot be opened, once a pass, and the pass's records are dropped. Stopping the writer writes
// every record queued before the stop first, waiting up to about 5 s for a file it cannot have
// (or for memory, while it runs short), and then closes it.
//
// Thread safety: Log/LogV from any number of threads, also while the writer runs. Start, Stop
// and SetLogFilePath belong to the owning thread; the file belongs to the writer thread (the
// writerRole: the writer thread while it runs, the owning thread while it does not).
class Logger final : public Thread {
public:
    // Builds the logger: masks 0 until the settings are loaded from the process-wide
    // LiveRegSettings (built if need be, then refreshed once more) as the last step.
    Logger();
    // Stops the writer, which writes every record queued before the stop first.
    ~Logger();

    // The process-wide logger, built on the first call and never destroyed. A construction that
    // throws (memory running out) leaves nothing behind; the next call tries again. A change
    // listener that throws during the construction's settings refresh does not fail it: as on
    // the settings thread, the values are stored and the other listeners run. No lock is held
    // while it is built, so a change listener on any thread may ask for it: threads whose first
    // calls race build one each and all get the one finished first (the others, never started,
    // are deleted, but for one handed to a listener on its building thread, which is kept).
    // Asked again on the thread that is building it (a change listener called by the
    // construction's settings refresh), it answers at once with the logger being built, whose
    // filter still turns every record away, or with one that another thread has finished.
    static Logger* Instance();

    // Queues one record: printf-style format and arguments, tagged with a category and a level
    // (bit masks). A call turned away by the filter has no effect at all. A record that finds no
    // memory to be queued in is lost, and std::bad_alloc passes to the caller; nothing else is.
    void Log(int category, int level, const char* format, ...);
    void LogV(int category, int level, const char* format, va_list arguments);

    // Names the log file; call before Start(). With no name the writer cannot open a file and
    // drops what it takes from the queue.
    void SetLogFilePath(const std::string& path);

private:
    friend struct LoggerTestAccess;

    // Builds the logger without its last step, the settings load, which the caller runs.
    struct SettingsLoadedLater {};
    explicit Logger(SettingsLoadedLater);

    // The writer thread: reload the switches, take the whole queue, write it, pause ~300 ms.
    void Run() override;

    // Copies the switches from the process-wide LiveRegSettings into the filter; at the end of
    // construction and at the start of every writer pass.
    void LoadSettings() REQUIRES(writerRole);
    // The last step of construction: refresh the process-wide settings, then load them.
    void LoadSettingsAtConstruction() REQUIRES(writerRole);
    void IdleWait() REQUIRES(writerRole) EXCLUDES(queueLock);
    // One writer pause: marks the writer alive, then sleeps 100 ms.
    void Pause() REQUIRES(writerRole) EXCLUDES(queueLock);
    // One pass of Run(): reload the switches, take the queue, write it, pause.
    void WritePass() REQUIRES(writerRole) EXCLUDES(queueLock);
    // Moves every queued record behind what the batch still holds, and hands the producers the
    // blocks the batch emptied; frees the spares they left alone, once the lock is let go.
    void TakeQueuedRecords() REQUIRES(writerRole) EXCLUDES(queueLock);
    // Writes the batch front to back in one turn at the file, a run of lines from the queue's
    // blocks with each write; while another writer has the turn, tries again every few
    // milliseconds for up to turnWaitMs. Keeps what cannot be written now (at most the newest
    // 10 000 records once the file is held or the turn has been out of reach for two passes),
    // and drops the whole batch when the file cannot be opened. Producers never wait for the
    // file: the queue's lock is not held meanwhile.
    void WriteBatch(DWORD turnWaitMs) REQUIRES(writerRole) EXCLUDES(queueLock);
    // What became of a record handed to WriteRecord, or of a batch.
    enum class RecordOutcome {
        kBuffered,   // its line joins the run the file writes next, behind the records before it
        kDropped,    // the file cannot be opened: the record is gone
        kKept,       // not written now (a program that does not share the file holds it, a write failed)
        kTurnTaken,  // not written now: another writer appends just now
    };
    // Writes one record's line (the record and its "\r\n", as queued): opens the file if need be,
    // cuts it first when the line would take it to 1 GiB, and adds the line to the run the file
    // writes next. The line must stay where it is until the file has written it.
    RecordOutcome WriteRecord(std::string_view line) REQUIRES(writerRole);
    // WriteBatch's turn at the file: every record it can write now, front to back. Answers
    // kBuffered once every line is in the file, or why it stopped.
    RecordOutcome WriteBatchInTurn() REQUIRES(writerRole) EXCLUDES(queueLock);
    void TruncateLogFile(size_t lineBytes) REQUIRES(writerRole);
    size_t QueuedRecordCount() EXCLUDES(queueLock);
    // A producer's step: appends a formatted record to the queue. A new block, when one is
    // needed, is made with the lock let go. Throws std::bad_alloc, queueing nothing, without one.
    void Queue(const char* record, size_t length) EXCLUDES(queueLock);

    // The writer thread's own, while it runs; the owning thread's before it starts and after it
    // stops. Claimed by Run() and by the owner-side calls made while no writer runs.
    ThreadRole writerRole;

    std::atomic<bool> enabled;                 // master switch; cleared when the file cannot be opened
    std::atomic<DWORD> categoryMask;           // categories that pass the filter
    std::atomic<DWORD> levelMask;              // levels that pass the filter
    bool stackLogging GUARDED_BY(writerRole);  // copy of "stack_logging"; nothing reads it
    std::unique_ptr<LogFile> logFile PT_GUARDED_BY(writerRole);  // its path, its count
    RecordQueue records GUARDED_BY(queueLock);                   // oldest first, each as its line
    CriticalSection queueLock;
    bool truncationDisabled GUARDED_BY(writerRole);

    // Records taken from the queue whose lines are not yet in the file. A file not to be had or a
    // failed write leaves the rest here for the next pass.
    RecordQueue batch GUARDED_BY(writerRole);
    // Passes in a row that ended waiting for another writer's turn.
    int turnlessPasses GUARDED_BY(writerRole);
};

}  // namespace UtilsLib
