#include "utilslib/runtime/process_end.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <iterator>

#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/no_destructor.h"

namespace UtilsLib {
namespace {

// The registered work, built by the first Add() and never destroyed: an end may come at any time,
// also while statics are being destroyed. A fixed table rather than a growing one: once the system
// has ended every other thread, it is read without its lock, which a thread ended inside Add() or
// Remove() may hold for good, and a table that was being moved could not be read at all. Each
// change makes an entry whole before the count takes it in, and takes it out of the count last.
struct Registry {
    CriticalSection lock;
    IProcessEndWork* works[ProcessEnd::kMaxWorks] UTILSLIB_GUARDED_BY(lock) = {};
    size_t count UTILSLIB_GUARDED_BY(lock) = 0;
};

// Builds the registry; only Add() calls it.
Registry& BuildRegistry() {
    static NoDestructor<Registry> built;
    return *built;
}

// The registry once the first Add() has registered its work, and null before: what an end reads.
// An end never builds it, nor takes the runtime's lock for statics, which a thread the system
// ended may hold.
std::atomic<Registry*> registry{nullptr};

std::atomic<bool> crashesLeftToProgram{false};

// Whether the system may end a thread that ran out of stack alone, before any filter sees the
// overflow, leaving the process to whatever threads remain: Wine does (its ntdll exports
// wine_get_version); Windows ends the process. Learnt as the handlers are installed.
std::atomic<bool> overflowMayEndThreadAlone{false};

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

// An end being handled on one thread: the ends it leads to on that thread (terminate calls abort,
// which calls _exit) share its bound, and the work is not entered again from inside itself.
// Static storage, so that an end finds it without asking the heap.
struct EndOnThread {
    std::atomic<DWORD> threadId{0};  // 0: free
    ULONGLONG deadline = 0;
    int depth = 0;        // handlers of this thread's ends under way, one inside the other
    bool inWork = false;  // the work runs on this thread just now
    // The outermost handler's mark on the stack, and what it holds while that handler runs.
    const volatile ULONGLONG* outerMark = nullptr;
    ULONGLONG markValue = 0;
};
EndOnThread endsUnderWay[ProcessEnd::kMaxThreadsEnding];
std::atomic<ULONGLONG> marksMade{0};

// Lets go of the calling thread's record of its ends, as the thread ends: a handler left by
// longjmp or ExitThread never let go of it, and another thread may be given the same id.
void ForgetEndsOfThisThread() {
    const DWORD self = ::GetCurrentThreadId();
    for (EndOnThread& end : endsUnderWay) {
        DWORD owner = self;
        if (end.threadId.compare_exchange_strong(owner, 0)) return;
    }
}

// An end on the calling thread, for as long as its handler runs.
class ThreadEnding {
public:
    ThreadEnding()
        : self(::GetCurrentThreadId()), ownDeadline(::GetTickCount64() + ProcessEnd::kWaitLimitMs), mark(++marksMade) {
        for (EndOnThread& end : endsUnderWay) {
            if (end.threadId.load(std::memory_order_acquire) == self) {
                slot = &end;
                break;
            }
        }
        for (EndOnThread* end = endsUnderWay; slot == nullptr && end != std::end(endsUnderWay); ++end) {
            DWORD free = 0;
            if (end->threadId.compare_exchange_strong(free, self, std::memory_order_acquire)) slot = end;
        }
        if (slot == nullptr) return;
        if (slot->depth > 0 && !InsideOuterHandler()) slot->depth = 0;
        if (slot->depth++ > 0) return;
        slot->deadline = ownDeadline;
        slot->inWork = false;
        slot->outerMark = &mark;
        slot->markValue = mark;
    }
    ~ThreadEnding() {
        if (slot != nullptr && --slot->depth == 0) slot->threadId.store(0, std::memory_order_release);
    }
    ThreadEnding(const ThreadEnding&) = delete;
    ThreadEnding& operator=(const ThreadEnding&) = delete;

    ULONGLONG Deadline() const { return slot != nullptr ? slot->deadline : ownDeadline; }
    bool InWork() const { return slot != nullptr && slot->inWork; }
    void SetInWork(bool inWork) {
        if (slot != nullptr) slot->inWork = inWork;
    }

private:
    // Whether this end runs inside the handler of the one the slot records, rather than after a
    // longjmp left that handler for good (a SIGSEGV handler that recovers, called from the
    // filter), where no destructor of its may have run: then the outer handler's frame lies
    // between this one and the base of this thread's stack, and still holds its mark, which the
    // calls that led here after a longjmp overwrote. A mark outside this thread's stack is not
    // read at all.
    bool InsideOuterHandler() const {
        if (reinterpret_cast<std::uintptr_t>(slot->outerMark) <= reinterpret_cast<std::uintptr_t>(&mark)) return false;
        // This thread's stack is one reservation: a mark in another is a thread's that ended.
        MEMORY_BASIC_INFORMATION outer = {};
        MEMORY_BASIC_INFORMATION own = {};
        if (::VirtualQuery(const_cast<const ULONGLONG*>(slot->outerMark), &outer, sizeof(outer)) == 0 ||
            ::VirtualQuery(const_cast<const ULONGLONG*>(&mark), &own, sizeof(own)) == 0 ||
            outer.AllocationBase != own.AllocationBase || outer.State != MEM_COMMIT) {
            return false;
        }
        return *slot->outerMark == slot->markValue;
    }

    const DWORD self;
    const ULONGLONG ownDeadline;  // when no slot is free
    volatile ULONGLONG mark;      // unique to this end, on this frame
    EndOnThread* slot = nullptr;
};

// Calls `call` for each registered work, holding the registry's lock, within the end's bound.
// Once the system has ended every other thread, a lock that one of them left held is passed by:
// the table is whole, or at worst holds a work twice or misses one being taken out.
template <typename Call>
void ForEachWork(IProcessEndWork::End end, Call call) UTILSLIB_NO_THREAD_SAFETY_ANALYSIS {
    Registry* works = registry.load(std::memory_order_acquire);
    if (works == nullptr) return;
    ThreadEnding ending;
    // The work crashed, or ended the process, from inside itself: its state is whatever that left.
    if (ending.InWork()) return;
    const ULONGLONG deadline = ending.Deadline();
    bool locked = true;
    // The lock's holder may never leave it: a thread that crashed inside Add() or Remove(), one
    // that the system ended, or one whose end work is held up.
    while (!works->lock.TryEnter()) {
        if (end == IProcessEndWork::End::kThreadsEnded) {
            locked = false;
            break;
        }
        if (::GetTickCount64() >= deadline) return;
        ::Sleep(1);
    }
    ending.SetInWork(true);
    const size_t count = works->count < ProcessEnd::kMaxWorks ? works->count : ProcessEnd::kMaxWorks;
    for (size_t i = 0; i < count; ++i) call(*works->works[i], deadline);
    ending.SetInWork(false);
    if (locked) works->lock.Leave();
}

void RunWork(IProcessEndWork::End end) {
    ForEachWork(end, [end](IProcessEndWork& work, ULONGLONG deadline) { work.AtProcessEnd(end, deadline); });
}

// Has every work watch this thread, which overflowed its stack, for a bound of its own: the
// system's end follows at once, whatever the work before took.
void WatchOverflowingThread() {
    const ULONGLONG watchUntil = ::GetTickCount64() + ProcessEnd::kWaitLimitMs;
    ForEachWork(IProcessEndWork::End::kCrash,
                [watchUntil](IProcessEndWork& work, ULONGLONG) { work.AfterUnhandledStackOverflow(watchUntil); });
}

// Called first for every exception, also those that a handler will deal with: it acts on a stack
// overflow alone, which the unhandled-exception filter may never see (the system can run out of
// stack while it looks for a handler, and then ends the thread or the process at once). The work
// runs on the overflowing thread, in what stack it has left: it needs little, and a thread made
// now could not start while the crash holds the loader lock or the heap's.
// Where the system may end the thread alone before any filter runs (Wine, when the search for a
// handler itself runs out of stack), the watch starts here: otherwise the writer would keep the
// process alive for ever. A handler that survives the overflow, and whose thread then ends within
// the bound, ends the process too; Windows never starts the watch here.
LONG WINAPI OnFirstChanceException(EXCEPTION_POINTERS* exception) {
    if (exception != nullptr && exception->ExceptionRecord != nullptr &&
        exception->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        RunWork(IProcessEndWork::End::kCrash);
        if (overflowMayEndThreadAlone.load()) WatchOverflowingThread();
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
    ThreadEnding ending;  // what the filter replaced may lead to another end on this thread
    RunWork(IProcessEndWork::End::kCrash);
    const LONG decided = previousFilter != nullptr ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
    // Nobody handles a stack overflow: the system ends the process next, or under Wine, with no
    // stack left to report it, this thread alone.
    if (decided == EXCEPTION_CONTINUE_SEARCH && exception != nullptr && exception->ExceptionRecord != nullptr &&
        exception->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        WatchOverflowingThread();
    }
    return decided;
}

void OnAbort(int signal) {
    ThreadEnding ending;
    RunWork(IProcessEndWork::End::kCrash);
    // Returning lets abort() end the process with its usual status.
    if (previousAbortHandler != SIG_DFL && previousAbortHandler != SIG_IGN && previousAbortHandler != SIG_ERR) {
        previousAbortHandler(signal);
    }
}

[[noreturn]] void OnTerminate() {
    ThreadEnding ending;
    RunWork(IProcessEndWork::End::kCrash);
    if (previousTerminate != nullptr) previousTerminate();
    std::abort();
}

void NTAPI OnFiberDataFreed(PVOID) {
    // Also called as every thread ends, and as a DLL frees the slot: only the process's end runs
    // the work.
    if (shutdownInProgress != nullptr && shutdownInProgress()) {
        RunWork(IProcessEndWork::End::kThreadsEnded);
        return;
    }
    ForgetEndsOfThisThread();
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
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    overflowMayEndThreadAlone = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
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
    Registry* works = &BuildRegistry();
    {
        CriticalSectionGuard guard(works->lock);
        if (works->count == kMaxWorks) throw std::length_error("UtilsLib::ProcessEnd: too many works registered");
        works->works[works->count] = work;
        std::atomic_signal_fence(std::memory_order_seq_cst);  // whole before it counts
        ++works->count;
    }
    Registry* expected = nullptr;
    if (registry.compare_exchange_strong(expected, works)) InstallHandlers();
}

void ProcessEnd::Remove(IProcessEndWork* work) {
    Registry* works = registry.load(std::memory_order_acquire);
    if (works == nullptr) return;
    CriticalSectionGuard guard(works->lock);
    for (size_t i = 0; i < works->count; ++i) {
        if (works->works[i] != work) continue;
        // The last entry takes its place before the count lets the last go: in between, a work
        // stands twice, never not at all.
        works->works[i] = works->works[works->count - 1];
        std::atomic_signal_fence(std::memory_order_seq_cst);
        --works->count;
        return;
    }
}

void ProcessEnd::LeaveCrashesToProgram() { crashesLeftToProgram = true; }

void ProcessEnd::RunNow() { RunWork(IProcessEndWork::End::kCrash); }

}  // namespace UtilsLib
