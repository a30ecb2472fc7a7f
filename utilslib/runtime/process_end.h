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
        kCrash,        // an unhandled exception, abort() or std::terminate(): other threads still run
        kThreadsEnded  // ExitProcess or _exit (also after exit()): the system ended every other
                       // thread, and this one holds the loader lock
    };

    // Does what must be done before the end; returns at once when there is nothing to do, and by
    // deadline (a GetTickCount64 value) in any case.
    virtual void AtProcessEnd(End end, ULONGLONG deadline) = 0;

protected:
    ~IProcessEndWork() = default;
};

// The process's ends, and the work registered for them.
//
//     UtilsLib::ProcessEnd::Add(&work);     // before the work is needed
//     ...
//     UtilsLib::ProcessEnd::Remove(&work);  // before it goes
//
// The first Add() installs, once for the process: a vectored handler for stack overflows (the work
// then runs on a thread of its own: the overflowing one has almost no stack left), an
// unhandled-exception filter, a SIGABRT handler and a terminate handler, each of which calls the one
// it replaced once the work is done (so a crash reporter, Windows Error Reporting or a debugger
// sees the end as it was, with the same exit code); and, through a fiber-local callback and the
// module's TLS callback, the same work when ExitProcess or _exit ends the process from any thread.
// A program that handles crashes itself calls LeaveCrashesToProgram() first, and RunNow() from its
// own handler. A library in a DLL keeps the DLL loaded from the first Add() on, since the handlers
// are its code.
//
// The ends together run the work at most kWaitLimitMs (an end that leads to another, as terminate
// leads to abort, shares the first one's bound), and not at all when nothing is registered.
// On MSVC's runtime a terminate handler belongs to the thread that installed it; the others'
// std::terminate reaches the work through abort() and SIGABRT.
// Thread safety: every function, from any thread.
class ProcessEnd {
public:
    // How long an end waits, in all, for the work.
    static const DWORD kWaitLimitMs = 3000;

    // Registers work; installs the handlers with the first call. Throws std::bad_alloc, adding
    // nothing, when memory runs out.
    static void Add(IProcessEndWork* work);
    // Unregisters work; waits while an end runs it.
    static void Remove(IProcessEndWork* work);
    // Installs no unhandled-exception filter, SIGABRT or terminate handler; call before the first
    // Add() (a logger's first Start). ExitProcess and _exit still run the work.
    static void LeaveCrashesToProgram();
    // Runs the work now, as a crash does: for a program's own crash handler. The process is
    // taken to be ending: the work may stop what it serves (the logger stops its writer).
    static void RunNow();
};

}  // namespace UtilsLib
