// A program that logs through a started logger and then ends in one of many ways, to show that
// every record reaches the log however the process ends, and that the end is the one it would
// have been without the logger.
//   process_end_child <end> <log path> [bare]
// With "bare" it starts no logger: its exit status is the end's own. Before it logs, it installs
// an unhandled-exception filter, a SIGABRT handler and a terminate handler of its own, which
// leave "<log path>.chained-filter", "-abort" or "-terminate" behind when they are called. The
// ends:
//   return, exit, exit-process, exit-process-elsewhere (ExitProcess on another thread), _exit,
//   abort, terminate, uncaught (a C++ exception leaves main), access-violation, stack-overflow,
//   throwing-worker (a worker's body throws), log-at-exit (returns from main; exit work registered
//   before the logger's start logs the second half of the records, after the exit stopped it)
// It logs kRecords records "record <n>" first. Two more ways, with a logger of its own whose
// writes are held up, end with 7 when the process ends as it should:
//   blocked-writer       every write blocks for good: Stop() gives the writer up and returns
//   stalled-static-owner the logger's owner is a static std::unique_ptr, the first write stalls
//                        past the exit's bound, so the owner is destroyed under it; then the
//                        write goes on, with freed memory kept zeroed, and the writer finishes
// 2: bad arguments or no logger; 3: a blocked write was never reached.

#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/allocation_failure.h"
#include "tests/support/logger_test_access.h"
#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread.h"

namespace {

const int kRecords = 20000;
const UINT kOwnExitCode = 7;

std::string chainedMarker;  // the log's path and ".chained-"

void LeaveMarker(const char* handler) {
    const std::string marker = chainedMarker + handler;
    HANDLE file = ::CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
}

DWORD WINAPI LeaveMarkerThread(LPVOID) {
    LeaveMarker("filter");
    return 0;
}

// On a thread of its own: after a stack overflow this one has a few pages of stack left.
LONG WINAPI OwnFilter(EXCEPTION_POINTERS*) {
    HANDLE thread = ::CreateThread(nullptr, 0, &LeaveMarkerThread, nullptr, 0, nullptr);
    if (thread != nullptr) {
        ::WaitForSingleObject(thread, 10000);
        ::CloseHandle(thread);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
void OwnAbortHandler(int) { LeaveMarker("abort"); }
void OwnTerminateHandler() {
    LeaveMarker("terminate");
    std::abort();
}

// A worker whose body throws once it has begun.
class ThrowingWorker final : public UtilsLib::Thread {
public:
    ThrowingWorker() : Thread("ThrowingWorker") {}
    ~ThrowingWorker() { Stop(); }

private:
    void Run() override { throw std::runtime_error("a body that gives up"); }
};

DWORD WINAPI ExitElsewhere(LPVOID) {
    ::ExitProcess(kOwnExitCode);
    return 0;
}

// Called through a pointer the compiler cannot see through, so that it cannot turn the
// recursion into a loop; the limit, deeper than any stack, keeps it from calling it endless.
int Recurse(int depth);
int (*volatile recurse)(int) = &Recurse;
volatile int recursionLimit = 1 << 30;

int Recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth >= recursionLimit) return frame[0];
    return recurse(depth + 1) + frame[0];
}

HANDLE writeReached = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI BlockedWrite(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
    *written = 0;
    ::SetEvent(writeReached);
    ::Sleep(INFINITE);
    return FALSE;
}

HANDLE stallEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI StalledWrite(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    static bool stalled = false;
    if (!stalled) {
        stalled = true;
        ::SetEvent(writeReached);
        ::WaitForSingleObject(stallEnded, 60000);
    }
    return ::WriteFile(file, data, length, written, overlapped);
}

// A logger of the program's own whose writes go through `write`; returns once one is reached.
bool StartHeldUpLogger(UtilsLib::Logger& logger, const char* path, UtilsLib::LogFileTestAccess::WriteFunction write) {
    logger.SetLogFilePath(path);
    UtilsLib::LoggerTestAccess::SetWriteFile(logger, write);
    if (!logger.Start()) return false;
    logger.Log(1, 4, "record %d", 0);
    return ::WaitForSingleObject(writeReached, 60000) == WAIT_OBJECT_0;
}

int BlockedWriter(const char* path) {
    UtilsLib::Logger* logger = new UtilsLib::Logger();
    if (!StartHeldUpLogger(*logger, path, &BlockedWrite)) return 3;
    logger->Stop();  // gives the writer up after its bound
    delete logger;   // what the writer uses stays
    return kOwnExitCode;
}

// Destroyed after the owner: ends the stall, with the logger already deleted, and lets the
// writer finish before the process goes on to end.
struct StallEnder {
    HANDLE writer = nullptr;
    ~StallEnder() {
        AllocationFailure::KeepFreedMemoryFromReuse();
        ::SetEvent(stallEnded);
        if (writer != nullptr) ::WaitForSingleObject(writer, 20000);
    }
};

int StalledStaticOwner(const char* path) {
    static StallEnder ender;
    static std::unique_ptr<UtilsLib::Logger> owner;
    owner.reset(new UtilsLib::Logger());
    if (!StartHeldUpLogger(*owner, path, &StalledWrite)) return 3;
    if (!::DuplicateHandle(::GetCurrentProcess(), UtilsLib::LoggerTestAccess::WriterThread(*owner),
                           ::GetCurrentProcess(), &ender.writer, SYNCHRONIZE, FALSE, 0)) {
        return 2;
    }
    return kOwnExitCode;  // the exit gives the writer up after 10 s; then the owner goes
}

void LogSecondHalf() {
    for (int i = kRecords / 2; i < kRecords; ++i) UtilsLib::Logger::Instance()->Log(1, 4, "record %d", i);
}

int End(const std::string& end) {
    if (end == "return") return kOwnExitCode;
    if (end == "exit") std::exit(kOwnExitCode);
    if (end == "exit-process") ::ExitProcess(kOwnExitCode);
    if (end == "exit-process-elsewhere") {
        HANDLE thread = ::CreateThread(nullptr, 0, &ExitElsewhere, nullptr, 0, nullptr);
        if (thread == nullptr) return 2;
        ::Sleep(INFINITE);  // the other thread's exit ends this one
    }
    if (end == "_exit") _exit(kOwnExitCode);
    if (end == "abort") std::abort();
    if (end == "terminate") std::terminate();
    if (end == "uncaught") throw std::runtime_error("nobody catches this");
    if (end == "access-violation") *static_cast<volatile int*>(nullptr) = 1;
    if (end == "stack-overflow") return Recurse(0);
    if (end == "log-at-exit") return kOwnExitCode;
    if (end == "throwing-worker") {
        static ThrowingWorker worker;
        if (!worker.Start()) return 2;
        ::Sleep(INFINITE);  // the worker's exception ends the process
    }
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) return 2;
    const std::string end = argv[1];
    if (end == "blocked-writer") return BlockedWriter(argv[2]);
    if (end == "stalled-static-owner") return StalledStaticOwner(argv[2]);
    chainedMarker = std::string(argv[2]) + ".chained-";
    ::SetUnhandledExceptionFilter(&OwnFilter);
    std::signal(SIGABRT, &OwnAbortHandler);
    std::set_terminate(&OwnTerminateHandler);
    if (argc == 3) {
        const bool halfAtExit = end == "log-at-exit";
        if (halfAtExit) std::atexit(&LogSecondHalf);  // runs after the stop at exit
        UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
        logger->SetLogFilePath(argv[2]);
        if (!logger->Start()) return 2;
        for (int i = 0; i < (halfAtExit ? kRecords / 2 : kRecords); ++i) logger->Log(1, 4, "record %d", i);
    }
    return End(end);
}
