#pragma once

#include <windows.h>

namespace UtilsLib {

// Work that must be done before the process ends, however it ends. The logger keeps its records
// so: a started logger writes what it holds.
//
// Thread safety: AtProcessEnd may run on any thread, also on two at once (two threads that crash
// together), while other threads still run (a crash) or after the system has ended them all
// (ExitProcess).
class IProcessEndWork {
public:
    // The ends that call the work.
    enum class End {
        kCrash,        // an unhandled exception, abort() or std::terminate(), or RunNow(): other threads
                       // still run, and the process may yet go on (an earlier handler may continue the
                       // exception), so the work leaves what it serves working
        kThreadsEnded  // ExitProcess or _exit (also after exit()): the system ended every other
                       // thread wherever it was, and this one holds the loader lock
    };

    // Does what must be done before the end; returns at once when there is nothing to do, and by
    // deadline (a GetTickCount64 value) in any case. It starts and ends no thread and takes
    // nothing from the heap: the crashing thread, or a thread the system ended, may hold the
    // heap's lock or the loader lock.
    virtual void AtProcessEnd(End end, ULONGLONG deadline) = 0;

    // Called on the overflowing thread once every filter has passed a stack overflow on: the
    // system ends the process next (Windows Error Reporting, a debugger, then the end). Under
    // Wine, a thread with no stack left to report it is ended alone, and any other thread keeps
    // the process alive; a work that keeps a thread of its own running ends the process (with
    // EXCEPTION_STACK_OVERFLOW) should the overflowing thread end before deadline while the
    // process goes on. Only a stack overflow: a program may call UnhandledExceptionFilter itself
    // from an __except, and then go on. Under Wine alone it is also called as the overflow is
    // first seen, since Wine may end the thread before any filter runs. The same rules as for
    // AtProcessEnd apply.
    virtual void AfterUnhandledStackOverflow(ULONGLONG deadline) { (void)deadline; }

protected:
    ~IProcessEndWork() = default;
};

// The process's ends, and the work registered for them.
//
//     UtilsLib::ProcessEnd::Add(&work);     // before the work is needed
//     ...
//     UtilsLib::ProcessEnd::Remove(&work);  // before it goes
//
// The first Add() installs, once for the process: a vectored handler for stack overflows (which
// the system may give no filter the stack to see), an unhandled-exception filter, a SIGABRT
// handler and a terminate handler, each of which calls the one it replaced once the work is done
// (so a crash reporter, Windows Error Reporting or a debugger sees the end as it was, with the
// same exit code, and an earlier handler may still let the process go on); and, through a
// fiber-local callback and the module's TLS callback, the same work when ExitProcess or _exit
// ends the process from any thread. A program that handles crashes itself calls
// LeaveCrashesToProgram() first, and RunNow() from its own handler. A library in a DLL keeps the
// DLL loaded from the first Add() on, since the handlers are its code.
//
// Each end runs the work within kWaitLimitMs, and not at all when nothing is registered. An end
// that comes while an earlier one is still being handled on the same thread (terminate calls
// abort, which calls _exit) shares that end's bound; and work that crashes, or ends the process,
// from inside itself is not run again on that thread. Any other end has a bound of its own: a
// process that survives an exception has the whole bound at its real end.
// On MSVC's runtime a terminate handler belongs to the thread that installed it; the others'
// std::terminate reaches the work through abort() and SIGABRT.
// Thread safety: every function, from any thread.
class ProcessEnd {
public:
    // How long an end waits, in all, for the work.
    static const DWORD kWaitLimitMs = 3000;
    // How many threads may be inside an end at once and still share one bound between an end and
    // the ends it leads to; past that, each end on a further thread has a bound of its own.
    static const size_t kMaxThreadsEnding = 64;
    // How many works may be registered at once (each started logger is one).
    static const size_t kMaxWorks = 64;

    // Registers work; installs the handlers with the first call. Throws std::length_error, adding
    // nothing, when kMaxWorks works are registered already. The table of works lives in static
    // storage, built by the first call: an end never builds it (see NoDestructor), and finds
    // nothing to do before it.
    static void Add(IProcessEndWork* work);
    // Unregisters work; waits while an end runs it.
    static void Remove(IProcessEndWork* work);
    // Installs no unhandled-exception filter, SIGABRT or terminate handler; call before the first
    // Add() (a logger's first Start). ExitProcess and _exit still run the work.
    static void LeaveCrashesToProgram();
    // Runs the work now, as a crash does, and returns once it is done or after kWaitLimitMs: for a
    // program's own crash handler. What the work serves goes on working (the logger's writer
    // keeps running), should the process go on.
    static void RunNow();
};

}  // namespace UtilsLib
