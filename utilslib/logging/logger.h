#pragma once

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

#include "utilslib/logging/printf_format.h"
#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/thread.h"
#include "utilslib/runtime/thread_annotations.h"

namespace UtilsLib {

class LogWriter;
class RecordQueue;

// The process's asynchronous file logger.
//
//     UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
//     logger->SetLogFilePath("C:\\ProgramData\\Tool\\tool.log");
//     if (!logger->Start()) { /* no writer: records stay queued */ }
//     logger->Log(1, 4, "copied %d files", count);  // category 1, level 4
//     ...
//     logger->Stop();  // writes every record queued so far, then closes the file
//
// Any thread hands it records through Log(): a record that passes the filter (enabled, and its
// category and level each share a bit with the masks) is formatted on the caller's thread as
// "DD/MM/YYYY HH:MM:SS.mmm, tid: <thread>, (<category>:<level>), <message>" and queued. The
// writer thread (LogWriter) takes the whole queue every pass, about every 300 ms, and appends it
// to the log file, which it keeps below 1 GiB by cutting it in place to its newest 50 MiB; copies
// of a program that log to one file take turns at it. The switches (on or off, the masks, the
// cut) are the registry values "orvosvc_logging" and its kin under
// HKEY_LOCAL_MACHINE\Software\Tavrin\Ostrel, read through LiveRegSettings: logging is off until
// "orvosvc_logging" is nonzero, and the writer reloads them at the start of every pass.
//
// Thread safety: Log/LogV from any number of threads, also while the writer runs. Start, Stop
// and SetLogFilePath belong to the owning thread.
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
    void Log(int category, int level, UTILSLIB_FORMAT_STRING const char* format, ...) UTILSLIB_PRINTF_FORMAT(4, 5);
    void LogV(int category, int level, UTILSLIB_FORMAT_STRING const char* format, va_list arguments)
        UTILSLIB_PRINTF_FORMAT(4, 0);

    // Names the log file; call before Start(). With no name the writer cannot open a file and
    // drops what it takes from the queue.
    void SetLogFilePath(const std::string& path);

private:
    friend struct LoggerTestAccess;

    // Builds the logger without its last step, the settings load, which the caller runs.
    struct SettingsLoadedLater {};
    explicit Logger(SettingsLoadedLater);

    // The writer thread: reload the switches, take the whole queue, hand it to the writer, pause
    // ~300 ms; once asked to stop, a last pass, and up to 5 s more for a log it cannot have.
    void Run() override;
    // One pass of Run().
    void WritePass() UTILSLIB_EXCLUDES(queueLock);
    // Hands the batch to the writer: drops it when a mask is 0, and switches logging off until the
    // next settings load when the file cannot be opened.
    void WriteBatch(DWORD turnWaitMs);
    // Copies the switches from the process-wide LiveRegSettings into the filter; at the end of
    // construction and at the start of every writer pass.
    void LoadSettings();
    // The last step of construction: refresh the process-wide settings, then load them.
    void LoadSettingsAtConstruction();
    // Three pauses of 100 ms, each after marking the writer alive; ends early once asked to stop.
    void IdleWait() UTILSLIB_EXCLUDES(queueLock);
    void Pause() UTILSLIB_EXCLUDES(queueLock);
    // Moves every queued record to the writer, behind what it holds still; the spares the
    // producers left alone are freed once the lock is let go.
    void TakeQueuedRecords() UTILSLIB_EXCLUDES(queueLock);
    size_t QueuedRecordCount() UTILSLIB_EXCLUDES(queueLock);
    // A producer's step: appends a formatted record to the queue. A new block, when one is
    // needed, is made with the lock let go. Throws std::bad_alloc, queueing nothing, without one.
    void Queue(const char* record, size_t length) UTILSLIB_EXCLUDES(queueLock);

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
};

}  // namespace UtilsLib
