#pragma once

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <deque>
#include <string>

#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/thread.h"
#include "utilslib/runtime/unique_handle.h"

namespace UtilsLib {

// The process's asynchronous file logger.
//
// Any thread hands it records through Log(): a record that passes the filter (enabled, and
// its category and level each share a bit with the masks) is formatted on the caller's thread
// and queued. The writer thread, once started, appends the queued records to the log file, one
// line each, reloading the switches from LiveRegSettings on every pass and keeping the file
// below 1 GiB by truncating it to its newest 50 MiB. Stopping the writer first writes every
// record queued before the stop. The switches come from the registry values "orvosvc_logging"
// and its kin.
//
// Thread safety: Log/LogV from any number of threads, also while the writer runs. Start, Stop
// and SetLogFilePath belong to the owning thread; the file belongs to the writer thread.
class Logger final : public Thread {
public:
    // Builds the logger: masks 0 until the settings are loaded from the process-wide
    // LiveRegSettings (built if need be, then refreshed once more) as the last step.
    Logger();
    // Stops the writer, which writes every record queued before the stop first.
    ~Logger();

    // The process-wide logger, built on the first call. A construction that throws leaves
    // nothing behind; the next call tries again. The first call must come before a second
    // thread uses the logger. Never destroyed.
    static Logger* Instance();

    // Queues one record: printf-style format and arguments, tagged with a category and a level
    // (bit masks). A call turned away by the filter has no effect at all.
    void Log(int category, int level, const char* format, ...);
    void LogV(int category, int level, const char* format, va_list arguments);

    // Names the log file; call before Start(). With no name the writer cannot open a file and
    // drops what it takes from the queue.
    void SetLogFilePath(const std::string& path);

private:
    // The writer thread: reload the switches, take the whole queue, write it, pause ~300 ms.
    void Run() override;

    friend struct LoggerTestAccess;

    // Copies the switches from the process-wide LiveRegSettings into the filter; at the end of
    // construction and at the start of every writer pass.
    void LoadSettings();
    // The last step of construction: refresh the process-wide settings, then load them.
    void LoadSettingsAtConstruction();
    void IdleWait();
    // One pass of Run(): reload the switches, take the queue, write it, pause.
    void WritePass();
    void WriteRecord(const std::string& record);
    void TruncateLogFile(const std::string& line);
    HANDLE OpenLogFile() const;
    size_t QueuedRecordCount();

    std::atomic<bool> enabled;              // master switch; cleared when the file cannot be opened
    std::atomic<DWORD> categoryMask;        // categories that pass the filter
    std::atomic<DWORD> levelMask;           // levels that pass the filter
    bool stackLogging;                      // copy of "stack_logging"; nothing reads it
    UniqueHandle logFile;                   // writer thread only
    std::deque<std::string> records;        // guarded by queueLock; oldest first, no line ends
    CriticalSection queueLock;
    std::string logFilePath;
    DWORD logFileSize;                      // writer thread only: bytes the file is taken to hold
    bool truncationDisabled;                // writer thread only after construction

    // Writer thread only: records taken from the queue and not yet written. A pass cut short
    // by an exception leaves the rest here, and the next pass writes them first.
    std::deque<std::string> batch;
    // Writer thread only: the line being written, record and line end together, reused.
    std::string lineBuffer;
    // How the log file is opened. Always CreateFileA; tests put a failing open here.
    decltype(&::CreateFileA) createFile = &::CreateFileA;
};

}  // namespace UtilsLib
