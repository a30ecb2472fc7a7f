#pragma once

#include <windows.h>

namespace UtilsLib {

// The system calls through which the log file is opened, read, written, cut and locked, and the
// clock its writer measures waits with: the one seam of the logger's back end. A LogFile (and
// the LogWriter that owns it) makes these calls through its table and no other way;
// SystemLogFileCalls() gives the system's own, and tests put a table of stand-ins in its place
// (tests/support/logger_test_access.h). Calls that no test stands in for are made directly.
struct LogFileCalls {
    decltype(&::CreateFileA) createFile;
    decltype(&::ReadFile) readFile;
    decltype(&::WriteFile) writeFile;
    decltype(&::FlushFileBuffers) flushFileBuffers;
    decltype(&::SetEndOfFile) setEndOfFile;
    decltype(&::GetFileInformationByHandleEx) getFileInformation;
    decltype(&::LockFileEx) lockFile;
    decltype(&::GetTickCount64) tickCount;
};

// Returns the table of the system's calls. Thread-safe.
const LogFileCalls& SystemLogFileCalls();

}  // namespace UtilsLib
