#include "utilslib/runtime/process_end.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <vector>

#include "utilslib/runtime/critical_section.h"

namespace UtilsLib {
namespace {

// The registered work, built by the first Add() and never destroyed: an end may come at any time,
// also while statics are being destroyed.
struct Registry {
    CriticalSection lock;
    std::vector<IProcessEndWork*> works UTILSLIB_GUARDED_BY(lock);
};
std::atomic<Registry*> registry{nullptr};

std::atomic<bool> crashesLeftToProgram{false};
// Set by the first end that runs the work: an end that leads to another (terminate calls abort,
// which calls _exit) shares its bound.
std::atomic<ULONGLONG> endDeadline{0};
// The thread running the work just now: an end that comes again on it (the work itself crashed,
// or terminate calls abort) returns at once.
std::atomic<DWORD> runningOn{0};

// What the handlers replaced, called once the work is done.
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
void (*previousAbortHandler)(int) = SIG_DFL;
std::terminate_handler previousTerminate = nullptr;

// The fiber-local slot whose callback runs on the thread that calls ExitProcess, after the system
// has ended the others: under Wine a program's TLS callbacks are not called at process detach.
DWORD endSlot = FLS_OUT_OF_INDEXES;
using ShutdownQuery = BOOLEAN(NTAPI*)();
ShutdownQuery shutdownInProgress = nullptr;

const char kModuleAnchor = 0;

void RunWork(IProcessEndWork::End end) {
    Registry* works = registry.load(std::memory_order_acquire);
    if (works == nullptr) return;
    const DWORD self = ::GetCurrentThreadId();
    if (runningOn.load() == self) return;
    ULONGLONG deadline = 0;
    const ULONGLONG fresh = ::GetTickCount64() + ProcessEnd::kWaitLimitMs;
    if (!endDeadline.compare_exchange_strong(deadline, fresh)) {
        // An end before this one took the bound already.
    } else {
        deadline = fresh;
    }
    // The lock's holder may never leave it: a thread that crashed inside Add() or Remove(), or
    // one that the system ended.
    while (!works->lock.TryEnter()) {
        if (end == IProcessEndWork::End::kThreadsEnded || ::GetTickCount64() >= deadline) return;
        ::Sleep(1);
    }
    const DWORD before = runningOn.exchange(self);
    for (IProcessEndWork* work : works->works) work->AtProcessEnd(end, deadline);
    runningOn = before;
    works->lock.Leave();
}

DWORD WINAPI RunCrashWork(LPVOID) {
    RunWork(IProcessEndWork::End::kCrash);
    return 0;
}

bool IsStackOverflow(const EXCEPTION_POINTERS* exception) {
    return exception != nullptr && exception->ExceptionRecord != nullptr &&
           exception->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
}

// A stack overflow leaves the thread a few pages of stack: the work runs on a thread of its own,
// and this one only waits (a little longer than the work's bound, so that it never hangs).
void RunWorkBesideSpentStack() {
    HANDLE helper = ::CreateThread(nullptr, 0, &RunCrashWork, nullptr, 0, nullptr);
    if (helper == nullptr) return;
    ::WaitForSingleObject(helper, ProcessEnd::kWaitLimitMs + 1000);
    ::CloseHandle(helper);
}

// Called first for every exception, also those that a handler will deal with: it acts on a stack
// overflow alone, which the unhandled-exception filter may never see (the system can run out of
// stack while it looks for a handler, and then ends the thread or the process at once).
LONG WINAPI OnFirstChanceException(EXCEPTION_POINTERS* exception) {
    if (IsStackOverflow(exception)) RunWorkBesideSpentStack();
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
    if (IsStackOverflow(exception)) {
        RunWorkBesideSpentStack();
    } else {
        RunWork(IProcessEndWork::End::kCrash);
    }
    return previousFilter != nullptr ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int signal) {
    RunWork(IProcessEndWork::End::kCrash);
    // Returning lets abort() end the process with its usual status.
    if (previousAbortHandler != SIG_DFL && previousAbortHandler != SIG_IGN && previousAbortHandler != SIG_ERR) {
        previousAbortHandler(signal);
    }
}

[[noreturn]] void OnTerminate() {
    RunWork(IProcessEndWork::End::kCrash);
    if (previousTerminate != nullptr) previousTerminate();
    std::abort();
}

void NTAPI OnFiberDataFreed(PVOID) {
    // Also called as every thread ends, and as a DLL frees the slot: only the process's end counts.
    if (shutdownInProgress != nullptr && shutdownInProgress()) RunWork(IProcessEndWork::End::kThreadsEnded);
}

void NTAPI OnModuleEvent(PVOID, DWORD reason, PVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            shutdownInProgress = reinterpret_cast<ShutdownQuery>(reinterpret_cast<void (*)()>(
                ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
            endSlot = ::FlsAlloc(&OnFiberDataFreed);
            [[fallthrough]];
        case DLL_THREAD_ATTACH:
            // Any value: the callback runs only for threads that hold one.
            if (endSlot != FLS_OUT_OF_INDEXES) ::FlsSetValue(endSlot, const_cast<char*>(&kModuleAnchor));
            break;
        case DLL_PROCESS_DETACH:
            if (reserved != nullptr) {
                // The process ends: the system ended every other thread (Windows calls this for a
                // program too; Wine only for a DLL).
                RunWork(IProcessEndWork::End::kThreadsEnded);
            } else if (endSlot != FLS_OUT_OF_INDEXES) {
                // A DLL freed before its first Add(): its callback must not outlive its code.
                ::FlsFree(endSlot);
            }
            break;
        default:
            break;
    }
}

void InstallHandlers() {
    // The handlers are this module's code: a DLL that holds them stays loaded.
    HMODULE pinned = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, &kModuleAnchor,
                         &pinned);
    if (crashesLeftToProgram) return;
    ::AddVectoredExceptionHandler(1, &OnFirstChanceException);
    previousFilter = ::SetUnhandledExceptionFilter(&OnUnhandledException);
    previousAbortHandler = std::signal(SIGABRT, &OnAbort);
    previousTerminate = std::set_terminate(&OnTerminate);
}

}  // namespace

// The module's TLS callback, called by the loader for process and thread events.
#if defined(_MSC_VER)
#if defined(_M_IX86)  // 32-bit names carry a leading underscore
#pragma comment(linker, "/INCLUDE:__tls_used")
#pragma comment(linker, "/INCLUDE:_utilslib_process_end_callback")
#else
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:utilslib_process_end_callback")
#endif
#pragma const_seg(".CRT$XLU")
extern "C" const PIMAGE_TLS_CALLBACK utilslib_process_end_callback = &OnModuleEvent;
#pragma const_seg()
#else
extern "C" __attribute__((section(".CRT$XLU"), used))
const PIMAGE_TLS_CALLBACK utilslib_process_end_callback = &OnModuleEvent;
#endif

void ProcessEnd::Add(IProcessEndWork* work) {
    Registry* works = registry.load(std::memory_order_acquire);
    if (works == nullptr) {
        // The language builds it once, also when first calls race.
        static Registry* const built = new Registry();
        works = built;
    }
    {
        CriticalSectionGuard guard(works->lock);
        works->works.push_back(work);
    }
    Registry* expected = nullptr;
    if (registry.compare_exchange_strong(expected, works)) InstallHandlers();
}

void ProcessEnd::Remove(IProcessEndWork* work) {
    Registry* works = registry.load(std::memory_order_acquire);
    if (works == nullptr) return;
    CriticalSectionGuard guard(works->lock);
    works->works.erase(std::remove(works->works.begin(), works->works.end(), work), works->works.end());
}

void ProcessEnd::LeaveCrashesToProgram() { crashesLeftToProgram = true; }

void ProcessEnd::RunNow() { RunWork(IProcessEndWork::End::kCrash); }

}  // namespace UtilsLib
