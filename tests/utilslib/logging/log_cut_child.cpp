// Opens a log and cuts it in place, ending its own process (exit code 3) at the given step of
// the cut: 0 kept bytes read, 1 marker written, 2 kept bytes written, 3 file ended. Exits with 2
// when it cannot open the log or take its turn, 4 when the cut could not begin. It gets there
// through the file's calls: each step's call is the system's, and the process ends as it returns.
//   log_cut_child <log path> <step>

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/logger_test_access.h"

namespace {

enum Step { kKeptBytesRead, kMarkerWritten, kKeptBytesWritten, kFileEnded };
int stopAtStep = -1;

void EndProcessAt(Step step) {
    if (step == stopAtStep) ::TerminateProcess(::GetCurrentProcess(), 3);
}

// The cut reads and writes the kept bytes in one call each; no other read or write is that long.
BOOL WINAPI ReadFileEndingAtTheKeptBytes(HANDLE file, LPVOID data, DWORD length, LPDWORD read, LPOVERLAPPED at) {
    const BOOL done = ::ReadFile(file, data, length, read, at);
    if (done && *read == length && length == UtilsLib::LogFile::kKeptBytes) EndProcessAt(kKeptBytesRead);
    return done;
}

BOOL WINAPI WriteFileEndingAtTheCutsWrites(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED at) {
    static const char kMarkerStart[] = "** Log file not truncated at ";
    const BOOL done = ::WriteFile(file, data, length, written, at);
    const bool whole = done && *written == length;
    if (whole && length >= sizeof(kMarkerStart) - 1 && std::memcmp(data, kMarkerStart, sizeof(kMarkerStart) - 1) == 0) {
        EndProcessAt(kMarkerWritten);
    }
    if (whole && length == UtilsLib::LogFile::kKeptBytes) EndProcessAt(kKeptBytesWritten);
    return done;
}

BOOL WINAPI SetEndOfFileEndingThere(HANDLE file) {
    const BOOL ended = ::SetEndOfFile(file);
    if (ended) EndProcessAt(kFileEnded);
    return ended;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) return 2;
    stopAtStep = std::atoi(argv[2]);
    UtilsLib::LogFile file;
    file.SetPath(argv[1]);
    if (file.Open() != UtilsLib::LogFile::OpenResult::kOpened) return 2;
    UtilsLib::LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.readFile = &ReadFileEndingAtTheKeptBytes;
    calls.writeFile = &WriteFileEndingAtTheCutsWrites;
    calls.setEndOfFile = &SetEndOfFileEndingThere;
    UtilsLib::LogFileTestAccess::SetCalls(file, calls);
    if (!file.TakeTurn()) return 2;
    if (file.MakeRoom(100, true) == UtilsLib::LogFile::Room::kRunNotWritten) return 4;
    return 0;
}
