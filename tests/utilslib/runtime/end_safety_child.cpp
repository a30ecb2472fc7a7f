// A program that logs through a started logger and then meets an end that the logger's safety
// net must never make worse than no net at all.
//   end_safety_child <mode> <log path> [<more> | bare]
// With "bare" it starts no logger, so that its end can be compared with the logged one. Modes that
// end by their own hand exit with 7; 2: bad arguments or no logger; 4: a step the mode relies on
// went otherwise (the mode's comment says which). The modes:
//   busy-exit-process         four threads log without a pause; main notes how many calls each
//                             finished, in "<log path>.counts", and calls ExitProcess
//   queue-held-exit-process   a thread holds the queue's lock as main calls ExitProcess
//   heap-locked <av|so>       an access violation, or a stack overflow, with the process heap's
//                             lock held, one record queued
//   survives <filter|sigsegv|vectored> <return|abort|abort-later> [bare]
//                             an exception that an earlier filter continues, that a SIGSEGV handler
//                             recovers from with longjmp, or a stack overflow that a vectored
//                             handler recovers from; then a record that Flush() must write within
//                             a second (4 if not), one more, and a return or an abort(), at once
//                             or once the bound of the end survived has passed
//   write-held-exit-process   every write is held for good once main calls ExitProcess
//   lock-held-exit-process    every lock of the log is held for good once main calls ExitProcess
//   filter-called-by-program [bare]
//                             a thread calls UnhandledExceptionFilter itself and goes on
//   started-through-thread    the logger is started through a Thread&, then ExitProcess
//   work-crashes-inside       end work that crashes, entered by abort(); "<log path>.entries"
//                             gets a line each time it is entered
//   work-left-by-longjmp      end work leaves WriteBeforeCrash() with a longjmp; then a record and
//                             an abort()
//   end-work-holds-registry   one thread's end work never returns; then main crashes
//   two-crash-together        a thread crashes; main crashes while that thread's end drains 100
//                             records through writes that take a while
//   exit-during-crash         the same, but main calls ExitProcess
//   exit-logs-after-the-stop  main returns; exit work after the stop at exit logs a record while
//                             no open of the log succeeds
//   held-log-abort [bare]     the log is held by the test; abort()
//   leave-crashes             LeaveCrashesToProgram(): the handlers installed before stay (4 if not)
//   write-before-crash <then-log>
//                             WriteBeforeCrash(), then TerminateProcess; with then-log, records
//                             logged after it must be flushed too (4 if not)
//   held-log-crash <event>    the log is held by the test; an access violation sets the named
//                             event, so that the test lets the log go
//   held-log-exit-process     the log is held by the test; ExitProcess
//   crash-after-given-up      Stop() gives up a writer whose writes block; then an access
//                             violation, whose handling time (since the fault) goes to
//                             "<log path>.elapsed"
//   queued-after-stop         a record logged after Stop(), then ExitProcess

#include <windows.h>

#include <malloc.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/support/logger_test_access.h"
#include "utilslib/logging/logger.h"
#include "utilslib/runtime/process_end.h"
#include "utilslib/runtime/thread.h"

namespace {

const int kRecords = 2000;
const int kFewRecords = 100;  // what one write takes
const UINT kOwnExitCode = 7;
const int kMisstep = 4;

using UtilsLib::Logger;

std::string logPath;
std::jmp_buf recovery;  // where a recovery's longjmp lands

void AppendToFile(const std::string& path, const std::string& text) {
    HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

// An access violation (which qemu-user, running the 32-bit build, reports as an illegal
// instruction). Through a pointer the compiler cannot see is null: a store to a plain null pointer
// is undefined, and GCC makes it an illegal instruction of its own.
int* volatile nowhere = nullptr;
void Crash() { *nowhere = 1; }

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

Logger* StartLogger() {
    Logger* logger = Logger::Instance();
    logger->SetLogFilePath(logPath);
    return logger->Start() ? logger : nullptr;
}

void LogRecords(Logger& logger) {
    for (int i = 0; i < kRecords; ++i) logger.Log(1, 4, "record %d", i);
}

// --- busy producers --------------------------------------------------------------------------------

const int kProducers = 4;
std::atomic<long> finished[kProducers];

DWORD WINAPI Produce(LPVOID parameter) {
    const int producer = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
    for (long i = 0;; ++i) {
        Logger::Instance()->Log(1, 4, "p%d %ld", producer, i);
        finished[producer] = i + 1;
    }
}

int BusyExitProcess() {
    if (StartLogger() == nullptr) return 2;
    for (int producer = 0; producer < kProducers; ++producer) {
        HANDLE thread = ::CreateThread(nullptr, 0, &Produce, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(producer)),
                                       0, nullptr);
        if (thread == nullptr) return 2;
        ::CloseHandle(thread);
    }
    for (int producer = 0; producer < kProducers; ++producer) {
        while (finished[producer] < 20000) ::Sleep(1);
    }
    std::string counts;
    for (int producer = 0; producer < kProducers; ++producer) counts += std::to_string(finished[producer]) + "\r\n";
    AppendToFile(logPath + ".counts", counts);
    ::ExitProcess(kOwnExitCode);
}

// --- the queue's lock held by a thread the end ends -------------------------------------------------

HANDLE lockHeld = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);

// Takes the lock and never lets it go: the thread is ended by the process's end, lock held.
DWORD WINAPI HoldQueueLock(LPVOID parameter) UTILSLIB_NO_THREAD_SAFETY_ANALYSIS {
    UtilsLib::LoggerTestAccess::QueueLock(*static_cast<Logger*>(parameter)).Enter();
    ::SetEvent(lockHeld);
    ::Sleep(INFINITE);
    return 0;
}

int QueueHeldExitProcess() {
    Logger* logger = StartLogger();
    if (logger == nullptr) return 2;
    LogRecords(*logger);
    HANDLE thread = ::CreateThread(nullptr, 0, &HoldQueueLock, logger, 0, nullptr);
    if (thread == nullptr || ::WaitForSingleObject(lockHeld, 30000) != WAIT_OBJECT_0) return 2;
    ::ExitProcess(kOwnExitCode);
}

// --- a crash with the heap's lock held --------------------------------------------------------------

int HeapLocked(const std::string& crash, bool bare) {
    if (!bare) {
        Logger* logger = StartLogger();
        if (logger == nullptr) return 2;
        LogRecords(*logger);
        if (logger->Flush() != Logger::FlushResult::kWritten) return kMisstep;
        logger->Log(1, 4, "record last");
    }
    ::HeapLock(::GetProcessHeap());  // as a fault inside the allocator leaves it
    if (crash == "so") return Recurse(0);
    Crash();
    return 2;
}

// --- exceptions the process survives ---------------------------------------------------------------

const DWORD kContinuable = 0xE0000001;

LONG WINAPI ContinuingFilter(EXCEPTION_POINTERS* exception) {
    return exception->ExceptionRecord->ExceptionCode == kContinuable ? EXCEPTION_CONTINUE_EXECUTION
                                                                     : EXCEPTION_CONTINUE_SEARCH;
}

void RecoverFromSegv(int) { longjmp(recovery, 1); }

LONG WINAPI RecoverFromOverflow(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) longjmp(recovery, 1);
    return EXCEPTION_CONTINUE_SEARCH;
}

int Survives(const std::string& how, const std::string& then, bool bare) {
    // Installed before the logger's start, so that the logger's handlers call them.
    if (how == "filter") ::SetUnhandledExceptionFilter(&ContinuingFilter);
    if (how == "sigsegv") std::signal(SIGSEGV, &RecoverFromSegv);  // the C runtime's filter calls it
    Logger* logger = bare ? nullptr : StartLogger();
    if (!bare && logger == nullptr) return 2;
    if (how == "vectored") ::AddVectoredExceptionHandler(0, &RecoverFromOverflow);  // after the logger's
    if (!bare) LogRecords(*logger);
    if (how == "filter") {
        ::RaiseException(kContinuable, 0, 0, nullptr);
    } else if (setjmp(recovery) == 0) {
        if (how == "sigsegv") Crash();
        if (how == "vectored") Recurse(0);
        return 2;
    }
    if (how == "vectored") _resetstkoflw();
    if (bare) {
        if (then != "return") std::abort();
        return kOwnExitCode;
    }
    logger->Log(1, 4, "after the exception");
    if (logger->Flush(1000) != Logger::FlushResult::kWritten) return kMisstep;
    // A later end, once the bound of the end that was survived has passed: it has a bound of its
    // own.
    if (then == "abort-later") ::Sleep(UtilsLib::ProcessEnd::kWaitLimitMs + 500);
    logger->Log(1, 4, "at the end");
    if (then != "return") std::abort();
    return kOwnExitCode;
}

// --- a write or a lock that the system holds at ExitProcess -----------------------------------------

// Once armed, the system holds every call on the log for good, as a share that stopped answering
// does: a call through the handle opened for overlapped I/O is pending for ever, any other never
// comes back.
std::atomic<bool> holdCalls{false};
HANDLE overlappedLog = INVALID_HANDLE_VALUE;

bool HeldForGood(HANDLE file) {
    if (!holdCalls) return false;
    if (file != overlappedLog) ::Sleep(INFINITE);
    ::SetLastError(ERROR_IO_PENDING);
    return true;
}

BOOL WINAPI HeldWrite(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    if (HeldForGood(file)) return FALSE;
    return ::WriteFile(file, data, length, written, overlapped);
}

BOOL WINAPI HeldLock(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                     LPOVERLAPPED overlapped) {
    if (HeldForGood(file)) return FALSE;
    return ::LockFileEx(file, flags, reserved, lengthLow, lengthHigh, overlapped);
}

int HeldExitProcess(bool lock) {
    Logger* logger = Logger::Instance();
    logger->SetLogFilePath(logPath);
    if (lock) {
        UtilsLib::LoggerTestAccess::SetLockFile(*logger, &HeldLock);
    } else {
        UtilsLib::LoggerTestAccess::SetWriteFile(*logger, &HeldWrite);
    }
    if (!logger->Start()) return 2;
    LogRecords(*logger);
    if (logger->Flush() != Logger::FlushResult::kWritten) return kMisstep;
    logger->Log(1, 4, "record last");
    overlappedLog = UtilsLib::LogFileTestAccess::OverlappedHandle(UtilsLib::LoggerTestAccess::File(*logger));
    if (overlappedLog == INVALID_HANDLE_VALUE) return kMisstep;
    holdCalls = true;
    ::ExitProcess(kOwnExitCode);
}

// --- an unhandled-exception filter that a program calls itself ----------------------------------

DWORD WINAPI CallUnhandledExceptionFilter(LPVOID) {
    // As an __except(UnhandledExceptionFilter(GetExceptionInformation())) would, and then goes on.
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    CONTEXT context = {};
    ::RtlCaptureContext(&context);
    EXCEPTION_POINTERS pointers = {&record, &context};
    ::UnhandledExceptionFilter(&pointers);
    return 0;
}

int FilterCalledByProgram(bool bare) {
    Logger* logger = bare ? nullptr : StartLogger();
    if (!bare && logger == nullptr) return 2;
    HANDLE thread = ::CreateThread(nullptr, 0, &CallUnhandledExceptionFilter, nullptr, 0, nullptr);
    if (thread == nullptr || ::WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) return 2;
    if (bare) return kOwnExitCode;
    // Two flushes: the writer has ended at least one pause since that thread ended.
    logger->Log(1, 4, "after the filter");
    if (logger->Flush() != Logger::FlushResult::kWritten) return kMisstep;
    if (logger->Flush() != Logger::FlushResult::kWritten) return kMisstep;
    return kOwnExitCode;
}

int StartedThroughThread() {
    Logger* logger = Logger::Instance();
    logger->SetLogFilePath(logPath);
    UtilsLib::Thread& worker = *logger;
    if (!worker.Start()) return 2;
    LogRecords(*logger);
    ::ExitProcess(kOwnExitCode);
}

// --- end work of the program's own -----------------------------------------------------------------

// Notes each entry; the first one on a thread crashes.
class CrashingWork final : public UtilsLib::IProcessEndWork {
public:
    void AtProcessEnd(End, ULONGLONG) override {
        AppendToFile(logPath + ".entries", "entered\r\n");
        Crash();
    }
};

// Leaves the end's work, and its handler, with a longjmp the first time it runs.
class LeavingWork final : public UtilsLib::IProcessEndWork {
public:
    void AtProcessEnd(End, ULONGLONG) override {
        if (!left.exchange(true)) longjmp(recovery, 1);
    }

private:
    std::atomic<bool> left{false};
};

int WorkLeftByLongjmp() {
    Logger* logger = StartLogger();
    if (logger == nullptr) return 2;
    static LeavingWork work;
    UtilsLib::ProcessEnd::Add(&work);  // after the logger's: the logger has drained when it leaves
    LogRecords(*logger);
    if (setjmp(recovery) == 0) {
        Logger::WriteBeforeCrash();
        return 2;
    }
    // A later end on this thread is an end of its own, not one inside the handler left behind.
    logger->Log(1, 4, "at the end");
    std::abort();
}

int WorkCrashesInside() {
    static CrashingWork work;
    UtilsLib::ProcessEnd::Add(&work);
    std::abort();
}

HANDLE inWork = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
DWORD blockedThreadId = 0;

// Never returns on the thread that crashes first: it holds the registry's lock meanwhile.
class BlockingWork final : public UtilsLib::IProcessEndWork {
public:
    void AtProcessEnd(End, ULONGLONG) override {
        if (::GetCurrentThreadId() != blockedThreadId) return;
        ::SetEvent(inWork);
        ::Sleep(INFINITE);
    }
};

DWORD WINAPI CrashThread(LPVOID) {
    Crash();
    return 0;
}

int EndWorkHoldsRegistry() {
    static BlockingWork work;
    UtilsLib::ProcessEnd::Add(&work);
    HANDLE thread = ::CreateThread(nullptr, 0, &CrashThread, nullptr, CREATE_SUSPENDED, &blockedThreadId);
    if (thread == nullptr) return 2;
    ::ResumeThread(thread);
    if (::WaitForSingleObject(inWork, 30000) != WAIT_OBJECT_0) return 2;
    Crash();  // its end must give up on the lock by its deadline
    return 2;
}

// --- two threads that crash together ----------------------------------------------------------------

HANDLE firstInItsEnd = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);

// Registered before the logger: tells the second thread that the first one's end runs.
class Announcer final : public UtilsLib::IProcessEndWork {
public:
    void AtProcessEnd(End, ULONGLONG) override { ::SetEvent(firstInItsEnd); }
};

// Each write takes a while: the first crash's drain is still writing when the second comes.
BOOL WINAPI SlowWrite(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    ::Sleep(300);
    return ::WriteFile(file, data, length, written, overlapped);
}

DWORD WINAPI CrashFirst(LPVOID) {
    Crash();
    return 0;
}

int TwoCrashTogether() {
    static Announcer announcer;
    UtilsLib::ProcessEnd::Add(&announcer);
    Logger* logger = Logger::Instance();
    logger->SetLogFilePath(logPath);
    UtilsLib::LoggerTestAccess::SetWriteFile(*logger, &SlowWrite);
    if (!logger->Start()) return 2;
    for (int i = 0; i < kFewRecords; ++i) logger->Log(1, 4, "record %d", i);
    // The other thread's stack lies elsewhere than this one's: either may come first in memory.
    HANDLE first = ::CreateThread(nullptr, 0, &CrashFirst, nullptr, 0, nullptr);
    if (first == nullptr || ::WaitForSingleObject(firstInItsEnd, 30000) != WAIT_OBJECT_0) return 2;
    Crash();
    return 2;
}

// ExitProcess on main while another thread's crash is being handled, its end holding the registry.
int ExitDuringCrash() {
    static Announcer announcer;
    UtilsLib::ProcessEnd::Add(&announcer);
    Logger* logger = Logger::Instance();
    logger->SetLogFilePath(logPath);
    UtilsLib::LoggerTestAccess::SetWriteFile(*logger, &SlowWrite);
    if (!logger->Start()) return 2;
    for (int i = 0; i < kFewRecords; ++i) logger->Log(1, 4, "record %d", i);
    HANDLE crashing = ::CreateThread(nullptr, 0, &CrashFirst, nullptr, 0, nullptr);
    if (crashing == nullptr || ::WaitForSingleObject(firstInItsEnd, 30000) != WAIT_OBJECT_0) return 2;
    logger->Log(1, 4, "record main");
    ::ExitProcess(kOwnExitCode);
}

// --- the exit, after it stopped the writer -------------------------------------------------------

std::atomic<bool> exitBegun{false};

// No open succeeds once the exit has stopped the writer: what is logged then must go through the
// file the writer had open.
HANDLE WINAPI OpenBeforeExit(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                             DWORD flags, HANDLE templateFile) {
    if (exitBegun) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileA(name, access, share, security, disposition, flags, templateFile);
}

void LogAtExit() {
    exitBegun = true;
    Logger::Instance()->Log(1, 4, "at the exit");
}

int ExitLogsAfterTheStop() {
    std::atexit(&LogAtExit);  // before the first start: it runs once the exit has stopped the writer
    Logger* logger = Logger::Instance();
    logger->SetLogFilePath(logPath);
    UtilsLib::LogFileTestAccess::SetCreateFile(UtilsLib::LoggerTestAccess::File(*logger), &OpenBeforeExit);
    if (!logger->Start()) return 2;
    LogRecords(*logger);
    return kOwnExitCode;
}

// --- an abort while another process holds the log ------------------------------------------------

int HeldLogAbort(bool bare) {
    if (!bare) {
        Logger* logger = StartLogger();
        if (logger == nullptr) return 2;
        LogRecords(*logger);
    }
    std::abort();
}

// --- a program that handles crashes itself -------------------------------------------------------

LONG WINAPI OwnFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
void OwnAbortHandler(int) {}
void OwnTerminateHandler() { std::abort(); }

int LeaveCrashes() {
    ::SetUnhandledExceptionFilter(&OwnFilter);
    std::signal(SIGABRT, &OwnAbortHandler);
    std::set_terminate(&OwnTerminateHandler);
    Logger::LeaveCrashesToProgram();
    if (StartLogger() == nullptr) return 2;
    const bool keptFilter = ::SetUnhandledExceptionFilter(&OwnFilter) == &OwnFilter;
    const bool keptAbort = std::signal(SIGABRT, &OwnAbortHandler) == &OwnAbortHandler;
    const bool keptTerminate = std::set_terminate(&OwnTerminateHandler) == &OwnTerminateHandler;
    return keptFilter && keptAbort && keptTerminate ? kOwnExitCode : kMisstep;
}

int WriteBeforeCrash(bool thenLog) {
    Logger::LeaveCrashesToProgram();
    Logger* logger = StartLogger();
    if (logger == nullptr) return 2;
    LogRecords(*logger);
    Logger::WriteBeforeCrash();
    if (thenLog) {
        // The writer goes on running.
        logger->Log(1, 4, "after the crash handler");
        if (logger->Flush() != Logger::FlushResult::kWritten) return kMisstep;
    }
    // No end of the library's runs: only what was written already is in the log.
    ::TerminateProcess(::GetCurrentProcess(), kOwnExitCode);
    return 2;
}

// --- a log that another process holds ------------------------------------------------------------

std::string crashEventName;

// The crash, whatever its code (qemu-user reports a store to address 0 as an illegal instruction).
LONG WINAPI SignalCrash(EXCEPTION_POINTERS*) {
    HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, crashEventName.c_str());
    if (event != nullptr) ::SetEvent(event);
    return EXCEPTION_CONTINUE_SEARCH;
}

int HeldLogCrash(const std::string& eventName) {
    crashEventName = eventName;
    Logger* logger = StartLogger();
    if (logger == nullptr) return 2;
    LogRecords(*logger);
    ::AddVectoredExceptionHandler(1, &SignalCrash);
    Crash();
    return 2;
}

int HeldLogExitProcess() {
    Logger* logger = StartLogger();
    if (logger == nullptr) return 2;
    LogRecords(*logger);
    ::ExitProcess(kOwnExitCode);
}

// --- a crash after a stop gave the writer up ----------------------------------------------------

HANDLE writeReached = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
ULONGLONG crashedAt = 0;

BOOL WINAPI BlockedWrite(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
    if (written != nullptr) *written = 0;
    ::SetEvent(writeReached);
    ::Sleep(INFINITE);
    return FALSE;
}

// Installed before the logger's start: called once the logger's filter is done.
LONG WINAPI NoteElapsed(EXCEPTION_POINTERS*) {
    AppendToFile(logPath + ".elapsed", std::to_string(::GetTickCount64() - crashedAt));
    return EXCEPTION_CONTINUE_SEARCH;
}

int CrashAfterGivenUp() {
    ::SetUnhandledExceptionFilter(&NoteElapsed);
    Logger* logger = new Logger();
    logger->SetLogFilePath(logPath);
    UtilsLib::LoggerTestAccess::SetWriteFile(*logger, &BlockedWrite);
    if (!logger->Start()) return 2;
    logger->Log(1, 4, "record 0");
    if (::WaitForSingleObject(writeReached, 30000) != WAIT_OBJECT_0) return 2;
    logger->Stop();  // gives the writer up after its bound
    logger->Log(1, 4, "record 1");
    crashedAt = ::GetTickCount64();
    Crash();
    return 2;
}

int QueuedAfterStop() {
    Logger* logger = StartLogger();
    if (logger == nullptr) return 2;
    logger->Log(1, 4, "before the stop");
    logger->Stop();
    logger->Log(1, 4, "after the stop");
    ::ExitProcess(kOwnExitCode);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    logPath = argv[2];
    const std::string more = argc > 3 ? argv[3] : "";
    const std::string last = argc > 4 ? argv[4] : "";
    if (mode == "busy-exit-process") return BusyExitProcess();
    if (mode == "queue-held-exit-process") return QueueHeldExitProcess();
    if (mode == "heap-locked") return HeapLocked(more, last == "bare");
    if (mode == "survives") return Survives(more, last, argc > 5 && std::string(argv[5]) == "bare");
    if (mode == "write-held-exit-process") return HeldExitProcess(false);
    if (mode == "lock-held-exit-process") return HeldExitProcess(true);
    if (mode == "filter-called-by-program") return FilterCalledByProgram(more == "bare");
    if (mode == "started-through-thread") return StartedThroughThread();
    if (mode == "work-crashes-inside") return WorkCrashesInside();
    if (mode == "work-left-by-longjmp") return WorkLeftByLongjmp();
    if (mode == "end-work-holds-registry") return EndWorkHoldsRegistry();
    if (mode == "two-crash-together") return TwoCrashTogether();
    if (mode == "exit-during-crash") return ExitDuringCrash();
    if (mode == "exit-logs-after-the-stop") return ExitLogsAfterTheStop();
    if (mode == "held-log-abort") return HeldLogAbort(more == "bare");
    if (mode == "leave-crashes") return LeaveCrashes();
    if (mode == "write-before-crash") return WriteBeforeCrash(more == "then-log");
    if (mode == "held-log-crash") return HeldLogCrash(more);
    if (mode == "held-log-exit-process") return HeldLogExitProcess();
    if (mode == "crash-after-given-up") return CrashAfterGivenUp();
    if (mode == "queued-after-stop") return QueuedAfterStop();
    return 2;
}
