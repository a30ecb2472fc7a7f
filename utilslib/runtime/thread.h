#pragma once

#include <windows.h>

#include <atomic>
#include <string>

namespace UtilsLib {

// Base of the worker objects: one worker thread, its handles, its id and its stop flag.
//
// A derived class supplies the body, Run(), which must look at stopRequested at least once
// per pass and return soon after it is raised: Stop() waits for the body without a limit.
//
// Ownership: a derived class whose body uses its own members calls Stop() in its destructor,
// before those members go; by the time ~Thread runs they are already destroyed.
//
// At exit: a worker still running when the process exits (main returned, or exit() was called)
// is stopped then, before the objects built ahead of its start are destroyed, the process-wide
// TimeService among them. The first Start() of the process registers that stop with atexit, so
// exit work registered before a worker starts runs after the worker has stopped.
//
// Thread safety: Start() and Stop() are called by the owning thread, never by a body.
class Thread {
public:
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts Run() on a new thread. threadId is stored before the body runs, stopRequested
    // is false and finishedHandle becomes signalled once Run() has returned. Answers false,
    // leaving threadHandle at INVALID_HANDLE_VALUE, when the thread cannot be created or was
    // already started; memory running out passes std::bad_alloc, with nothing started.
    bool Start();

    // Raises stopRequested, waits for the body to return and closes both handles, leaving
    // them INVALID_HANDLE_VALUE. Does nothing for a thread that is not started.
    void Stop();

protected:
    explicit Thread(const std::string& threadName);
    // Stops and reaps a started thread. Not virtual: nothing deletes a worker through a
    // pointer to this base.
    ~Thread();

    // The thread body.
    virtual void Run() = 0;

    HANDLE threadHandle;                   // a valid handle marks the thread as started
    std::atomic<bool> stopRequested;       // raised by Stop(), polled by the body
    HANDLE finishedHandle;                 // signalled once Run() has returned
    DWORD threadId;                        // the worker's id; set by Start() before the body runs
    std::string name;

private:
    static DWORD WINAPI ThreadMain(LPVOID parameter);
};

}  // namespace UtilsLib
