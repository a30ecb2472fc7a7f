#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

#include "utilslib/logging/printf_format.h"
#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/thread.h"
#include "utilslib/runtime/thread_annotations.h"

namespace UtilsLib {

class LoggerCore;

// The process's asynchronous file logger.
//
//     UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
//     logger->SetLogFilePath("C:\\ProgramData\\Tool\\tool.log");
//     if (!logger->Start()) { /* no writer: records stay queued */ }
//     logger->Log(1, 4, "copied %d files", count);  // category 1, level 4
//     (void)logger->Flush();  // the records logged so far are in the file now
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
// "orvosvc_logging" is nonzero, and the writer reloads them at the start of every pass. A program
// may set any of them in code instead (SetLoggingEnabled and its kin), each in place of the
// registry's value.
//
// The end of the process: a started logger writes every record queued before the process ends,
// however it ends: a return from main, exit(), ExitProcess or _exit on any thread, abort(),
// std::terminate(), an uncaught exception or a fatal structured exception (an access violation, a
// stack overflow as far as the system lets anything run). An end waits for the log at most 3 s,
// writes included, and not at all when nothing is queued; the exit code and the crash stay as
// they were: the filter, SIGABRT and terminate handlers that were installed before are called
// after it. A crash leaves the writer running, so that a process that survives the exception
// (an earlier handler continues it) goes on logging. Only a kill from outside (TerminateProcess)
// or a power loss loses records; so may a record that a thread was queueing as the system ended
// it, and the writer's own crash. docs/logging.md says what each end does. A program with its own
// crash handling calls LeaveCrashesToProgram() before the first Start(), and WriteBeforeCrash()
// from its handler.
//
// Stop() waits for the writer at most 10 s (a log another process holds costs up to 5 s of
// that), then cancels the call it is blocked in and waits 1 s more; a writer still blocked is
// given up on, with what it uses left in place until the process ends.
//
// Thread safety: Log/LogV and Flush from any number of threads, also while the writer runs; so
// are WouldLog, the switches in code and LogFileError. Start, Stop and SetLogFilePath belong to
// the owning thread; Start and Stop are Thread's, and reach the logger's own steps also when
// called through a Thread&.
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
    // construction's settings refresh), it returns at once the logger being built, whose
    // filter still turns every record away, or the one that another thread has finished. Not a
    // NoDestructor static, as the library's other process-wide objects are: a static's first
    // use may not be asked again on the thread that builds it.
    static Logger* Instance();

    // Queues one record: printf-style format and arguments, tagged with a category and a level
    // (bit masks). A call turned away by the filter has no effect at all. A record that finds no
    // memory to be queued in is lost, and std::bad_alloc passes to the caller; nothing else is.
    void Log(int category, int level, UTILSLIB_FORMAT_STRING const char* format, ...) UTILSLIB_PRINTF_FORMAT(4, 5);
    void LogV(int category, int level, UTILSLIB_FORMAT_STRING const char* format, va_list arguments)
        UTILSLIB_PRINTF_FORMAT(4, 0);

    // Returns whether a record of this category and level passes the filter now: logging is on,
    // and each shares a bit with its mask. Thread-safe; the switches may change at the writer's
    // next pass, or as the program sets them in code.
    [[nodiscard]] bool WouldLog(int category, int level) const;

    // Names the log file; call before Start(). With no name the writer cannot open a file and
    // drops what it takes from the queue. The folders of the path that do not exist are made when
    // the log is first opened (at Start(), or at the first record that reaches the writer).
    void SetLogFilePath(const std::string& path);

    // Returns 0 once the log file is open, and before the first try to open it (at Start() while
    // the switches let records through, else at the first record that reaches the writer);
    // otherwise the Win32 error code of why its last try could not have it: the error of the
    // folder it could not make or of the open (ERROR_ACCESS_DENIED, also for a name that is a
    // folder; ERROR_INVALID_NAME; ERROR_ALREADY_EXISTS for a file where a folder should be;
    // ERROR_SHARING_VIOLATION while another program holds the file...), ERROR_CANT_ACCESS_FILE
    // for a name that is not a plain file of its own (a link, a device), ERROR_NOT_SUPPORTED on a
    // file system that keeps no locks. Thread-safe; after Stop(), the code for every record
    // logged before it.
    unsigned long LogFileError() const;

    // The switches in code, for a program that decides itself whether and what it logs. A value
    // set here wins over its registry value for this process from the call on, before Start()
    // or after it; a switch not set in code goes on following the registry, which the writer
    // reloads at each pass. Thread-safe: any thread, at any time.
    //
    // Switches logging on or off, as "orvosvc_logging" would.
    void SetLoggingEnabled(bool enabled);
    // Sets the mask of the levels that pass the filter (a record passes when its level shares a
    // bit with it; 0 turns every record away), as "orvosvc_logging_trace" would: the whole mask,
    // in place of the default 7 and the 8 of "orvosvc_logging_verbose".
    void SetLevelMask(unsigned long mask);
    // Sets the mask of the categories that pass the filter, as "orvosvc_logging_category" would:
    // the whole mask, in place of the default 31 and the 0x20 of "orvosvc_logging_fileio".
    void SetCategoryMask(unsigned long mask);
    // With true the log is never cut; with false it is cut at 1 GiB again, as
    // "orvosvc_disable_log_truncation" would.
    void SetTruncationDisabled(bool disabled);
    // Forgets every value set in code: each switch follows the registry again, at once.
    void LeaveSwitchesToRegistry();

    // Start() (Thread's) starts the writer thread and keeps its records at the end of the process
    // from then on; the first Start() of the process installs the crash handlers. It loads the
    // switches afresh (those set in code keep their values) and, while they let records through,
    // opens the log itself rather than leave it to the first record, making its missing folders:
    // an end then never has to. A log it cannot open switches logging off until the writer's next
    // pass, as the writer's own failed open does; LogFileError() says why. Stop() (Thread's) stops
    // the writer; records logged after it stay queued, also at the end of the process.

    // What Flush() came to.
    enum class FlushResult {
        kWritten,     // every record logged before the call is in the file
        kTimedOut,    // the bound came first: the file is held up (another program holds it)
        kNotWriting,  // nothing can be written: no writer runs, logging is off (a mask is 0),
                      // or the log cannot be opened
    };
    // Blocks until every record logged before the call, on any thread, has been written to the
    // file, or until timeoutMs has passed; the writer keeps running. Records logged while logging
    // was on are waited for after it is switched off. Returns kNotWriting at once when nothing
    // can be written and nothing waits (LogFileError() says why, when it is the log that cannot
    // be opened). Not for a thread that holds up the writer (a change listener).
    [[nodiscard]] FlushResult Flush(unsigned long timeoutMs = kFlushLimitMs);
    static const unsigned long kFlushLimitMs = 10000;

    // Installs no unhandled-exception filter, SIGABRT or terminate handler at the first Start():
    // for a program that handles its crashes itself. Records are kept at ExitProcess all the same.
    static void LeaveCrashesToProgram();
    // Writes what every started logger holds, and returns once it is written or after 3 s: for
    // such a program's handler, as the process may be about to end. The writers keep running.
    static void WriteBeforeCrash();

    // How long Stop() waits for the writer before it cancels the call the writer is blocked in.
    static const unsigned long kStopLimitMs = 10000;

private:
    friend struct LoggerTestAccess;

    // Builds the logger without its last step, the settings load, which the caller runs.
    struct SettingsLoadedLater {};
    explicit Logger(SettingsLoadedLater);

    // The writer thread; its work is the core's, which outlives a writer given up on.
    void Run() override;
    // Registers for the process's end and opens the log; then learns the writer's thread.
    void BeforeStart() override;
    void AfterStart(bool started) override;
    // The owner stops the writer: what is logged afterwards stays queued.
    void BeforeStop() override;

    // The filter, the queue and the writer: see LoggerCore. Deleted with the logger, unless a
    // stop gave the writer up: then left in place until the process ends.
    LoggerCore* const core;
};

}  // namespace UtilsLib
