#include "utilslib/runtime/thread.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "utilslib/runtime/critical_section.h"

namespace UtilsLib {
namespace {

// The workers started and not yet stopped, which the process stops when it exits. Never
// destroyed: the stop at exit must find it whatever was destroyed before.
struct RunningWorkers {
    CriticalSection lock;
    std::vector<Thread*> workers;   // guarded by lock
    bool stopAtExitRegistered = false;
};

RunningWorkers& Running() {
    static RunningWorkers* const running = new RunningWorkers();
    return *running;
}

void StopRunningWorkersAtExit() {
    RunningWorkers& running = Running();
    CriticalSectionGuard guard(running.lock);
    // Each Stop() takes its worker off the list, entering the lock again on this thread.
    while (!running.workers.empty()) running.workers.back()->Stop();
}

}  // namespace

Thread::Thread(const std::string& threadName)
    : threadHandle(INVALID_HANDLE_VALUE),
      stopRequested(false),
      finishedHandle(INVALID_HANDLE_VALUE),
      threadId(0),
      name(threadName) {}

Thread::~Thread() { Stop(); }

bool Thread::Start() {
    if (threadHandle != INVALID_HANDLE_VALUE) return false;

    RunningWorkers& running = Running();
    CriticalSectionGuard guard(running.lock);
    running.workers.reserve(running.workers.size() + 1);  // the only step here that can throw
    if (!running.stopAtExitRegistered) running.stopAtExitRegistered = std::atexit(&StopRunningWorkersAtExit) == 0;

    // An event rather than the thread handle itself, so that the two handle fields are
    // separate handles and each can be closed once.
    HANDLE finished = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (finished == nullptr) return false;

    stopRequested = false;
    // Created suspended, so that the fields are in place before the body can read them.
    DWORD newThreadId = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, &Thread::ThreadMain, this, CREATE_SUSPENDED, &newThreadId);
    if (thread == nullptr) {
        ::CloseHandle(finished);
        return false;
    }
    threadId = newThreadId;
    finishedHandle = finished;
    threadHandle = thread;
    running.workers.push_back(this);
    ::ResumeThread(thread);
    return true;
}

void Thread::Stop() {
    // Only threadHandle tells whether a thread was started; finishedHandle alone is ignored.
    if (threadHandle == INVALID_HANDLE_VALUE) return;

    stopRequested = true;
    ::WaitForSingleObject(finishedHandle, INFINITE);

    ::CloseHandle(threadHandle);
    threadHandle = INVALID_HANDLE_VALUE;
    if (finishedHandle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(finishedHandle);
        finishedHandle = INVALID_HANDLE_VALUE;
    }

    RunningWorkers& running = Running();
    CriticalSectionGuard guard(running.lock);
    running.workers.erase(std::remove(running.workers.begin(), running.workers.end(), this), running.workers.end());
}

DWORD WINAPI Thread::ThreadMain(LPVOID parameter) {
    Thread* self = static_cast<Thread*>(parameter);
    try {
        self->Run();
    } catch (...) {
        // An exception ends the body and with it this thread; letting it leave the thread
        // would end the whole process instead.
    }
    ::SetEvent(self->finishedHandle);
    return 0;
}

}  // namespace UtilsLib
