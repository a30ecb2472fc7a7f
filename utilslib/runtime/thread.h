#pragma once

#include <atomic>
#include <string>

#include "utilslib/runtime/unique_any.h"

namespace UtilsLib {

// Base of the worker objects: one worker thread, its handles, its id and its stop flag.
//
//     class Poller final : public UtilsLib::Thread {
//     public:
//         Poller() : Thread("Poller") {}
//         ~Poller() { Stop(); }  // before the members the body uses go
//
//     private:
//         void Run() override {
//             while (!stopRequested) { /* one pass */ ::Sleep(100); }
//         }
//     };
//
//     Poller poller;
//     if (!poller.Start()) { /* no thread: the process is exiting, or none could be made */ }
//     ...
//     poller.Stop();  // raises stopRequested and waits for Run() to return
//
// A derived class supplies the body, Run(), which must look at stopRequested at least once
// per pass and return soon after it is raised. A class with steps of its own around the start or
// the stop puts them in BeforeStart(), AfterStart() and BeforeStop(), never in a Start() or Stop()
// of its own: a worker started or stopped through a Thread& takes them too. Until the process exits, Stop() waits for
// the body without a limit, unless the worker was built with a stop limit: then Stop() waits that long, cancels the
// system call the body is blocked in (CancelSynchronousIo: an open, a lock, a read or a write that another process or a
// share holds up), waits kCancelGraceMs more and gives up.
//
// An exception that leaves the body ends the process, as one that leaves any thread does
// (std::terminate); a body that can recover catches what it can recover from.
//
// Ownership: a derived class whose body uses its own members calls Stop() in its destructor,
// before those members go; by the time ~Thread runs they are already destroyed. A stop that gives
// up (the limit above, or the exit's bound below) leaves the thread running: the stop flag, the
// handles and everything this base touches stay allocated until the process ends, and a derived
// class keeps what its body uses in place likewise (the library's own workers do: see Logger).
// The body must then not reach it through its object: it takes what it needs when it starts.
//
// Exit: owners stop their workers before main returns or exit() is called. A worker still
// running then is stopped by the exit, before the exit work registered ahead of its start runs
// (the first Start() of the process registers that stop with atexit): every worker's flag is
// raised at once, then the exit waits for them, at most 10 s in all, and goes on. Whatever a
// worker has not finished by then is lost (a started logger's records excepted: see Logger); so
// is a worker that needs something the exit holds: the C runtime's exit lock, which a first use
// of a function-local static with a destructor takes, as does atexit. A worker running on the
// thread that exits (a body that calls exit()) is asked to stop and not waited for. Once the exit
// has begun, Start() returns false, and Stop() waits no longer than what is left of those 10 s: a
// static worker whose destructor stops it after the exit gave up on it lets the process end. A
// worker given up on is not waited for again.
//
// In a DLL: stop the workers before the DLL is unloaded and before the process exits, and not
// from DllMain or anything else that runs under the loader lock (a thread cannot end while
// another holds it). A started thread holds a reference to the DLL until its body has returned,
// so FreeLibrary straight after Stop() is safe, and a DLL whose workers still run stays loaded.
// At process exit the system ends every thread before the DLL's exit work runs: the stop at
// exit then raises the flags and waits for nothing, and what the workers held is lost (a started
// logger's records excepted).
//
// Thread safety: Start() and Stop() may be called from any thread. Stop() may be called from
// several threads at once and more than once: one of them stops the worker, the others wait
// until it has; the object must outlive every call. Called from the worker's own body, Stop()
// raises the flag and returns, never waiting for itself; a later Stop() from another thread
// reaps the thread.
class Thread {
public:
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts Run() on a new thread, with BeforeStart() first and AfterStart() once it runs.
    // threadId is stored before the body runs, stopRequested is false and finishedHandle becomes
    // signalled once Run() has returned. Returns false, with no thread started and the handles as
    // they were, when the thread cannot be created, was already started or the process is
    // exiting; memory running out (or what BeforeStart() throws) passes out, with nothing started.
    [[nodiscard]] bool Start();

    // Runs BeforeStop(), raises stopRequested, waits for the body to return (or the thread to end)
    // and closes both handles, leaving them INVALID_HANDLE_VALUE. Does nothing more for a thread
    // that is not started. The wait is bounded by the stop limit, and during the exit by the
    // exit's bound (see above); a worker still running after it is given up on: it keeps its
    // handles, Stop() returns, and the process ends the thread. Its body may still run until then
    // (see Ownership above).
    void Stop();

    // How long Stop() waits before it cancels the body's blocked call, and then for the body to
    // come back from it.
    static const unsigned long kNoStopLimit = 0xFFFFFFFF;  // INFINITE
    static const unsigned long kCancelGraceMs = 1000;

protected:
    // stopLimitMs: how long Stop() waits before it cancels the body's blocked call and, after
    // kCancelGraceMs more, gives the worker up; kNoStopLimit waits for the body however long.
    explicit Thread(const std::string& threadName, unsigned long stopLimitMs = kNoStopLimit);
    // Stops and reaps a started thread; a thread that a stop gave up on keeps what it uses.
    // Not virtual: nothing deletes a worker through a pointer to this base.
    ~Thread();

    // The thread body.
    virtual void Run() = 0;

    // A derived class's own steps around the start and the stop. Each runs on the thread that
    // calls Start() or Stop(), with no lock of this base held; the stop at exit runs none of them.
    // BeforeStart(): before the thread is made, unless it runs already; an exception it throws
    // passes out of Start() with nothing started. AfterStart(started): after every start that ran
    // BeforeStart(), with started true once the thread runs (threadHandle and threadId set), false
    // when none could be made. BeforeStop(): first thing in every Stop(), also one that finds
    // nothing to stop; in ~Thread, the derived class is gone and this base's own runs.
    virtual void BeforeStart() {}
    virtual void AfterStart(bool started) { (void)started; }
    virtual void BeforeStop() {}

private:
    // The flags, apart from the object: they outlive a worker that a stop gave up on.
    struct Flags {
        std::atomic<bool> stopRequested{false};
        std::atomic<bool> givenUp{false};
    };
    Flags* const flags;

protected:
    UniqueHandle threadHandle;         // a valid handle marks the thread as started
    std::atomic<bool>& stopRequested;  // raised by Stop(), polled by the body
    // Raised, for good, when a stop gives the worker up while its thread still runs.
    const std::atomic<bool>& givenUp;
    UniqueHandle finishedHandle;  // signalled once Run() has returned
    unsigned long threadId;       // the worker's id; set by Start() before the body runs
    std::string name;
    const unsigned long stopLimit;  // see the constructor

private:
    // The workers started and not yet reaped, with the lock that guards them and every worker's
    // handles and stop state (thread.cpp).
    class Workers;

    // Start() without the derived class's steps.
    bool StartThread(Workers& workers);
    // The new thread's entry (thread.cpp), which runs the body.
    friend struct ThreadEntry;
    // Runs the body; an exception that leaves it ends the process (std::terminate).
    static void RunBody(Thread* self) noexcept { self->Run(); }
    // Registered with atexit by the first Start().
    static void StopWorkersAtExit();
};

}  // namespace UtilsLib
