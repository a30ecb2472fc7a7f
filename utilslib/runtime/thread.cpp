#include "utilslib/runtime/thread.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "utilslib/runtime/condition_variable.h"
#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/no_destructor.h"
#include "utilslib/runtime/thread_annotations.h"

namespace UtilsLib {
namespace {

// How long the stop at exit waits, in all, for the workers still running: a writer's last pass
// with its 5 s for a log that another process holds, and as much again for the rest of that pass,
// the settings thread's last wait and refresh, and a slow machine. Beyond it the exit goes on: a
// worker may be waiting for something that the exiting thread holds.
const DWORD kExitStopLimitMs = 10000;

// An object of this library: its address names the module (program or DLL) the library is in.
const char kModuleAnchor = 0;

HMODULE LibraryModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         &kModuleAnchor, &module);
    return module;
}

// A DLL's exit work runs under the loader lock, and at process exit only after the system has
// ended every other thread: nothing may wait there.
bool LibraryIsInDll() { return LibraryModule() != ::GetModuleHandleA(nullptr); }

// Milliseconds left until deadline, a GetTickCount64 value; 0 once it has passed.
DWORD Remaining(ULONGLONG deadline) {
    const ULONGLONG now = ::GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

}  // namespace

// The new thread's entry: runs the body, then tells the owner it has returned.
struct ThreadEntry {
    static DWORD WINAPI Main(LPVOID parameter);
};

class Thread::Workers {
public:
    // Built by the first Start() and never destroyed, so that the stop at exit finds it whatever
    // was destroyed before.
    static Workers& Get() {
        static NoDestructor<Workers> workers;
        built.store(workers.Get(), std::memory_order_release);
        return *workers;
    }

    // Null until the first Start(): until then no worker exists. For the stops, which have
    // nothing to do before it and must not build it: a stop may run under the loader lock (a
    // DLL's statics are destroyed there) or at the exit.
    static Workers* IfBuilt() { return built.load(std::memory_order_acquire); }

    // Registers the stop at exit before the first worker starts, so that exit work registered
    // after that runs first and exit work registered before it runs once the workers are gone.
    // The initialisation guard keeps a racing first Start() waiting until it is registered.
    static void RegisterStopAtExit() {
        static const bool registered = std::atexit(&Thread::StopWorkersAtExit) == 0;
        (void)registered;
    }

    // With the lock held: claims the next worker for the stop at exit. Passes over the worker
    // running on this thread (a body that called exit()), and waits while the only workers left
    // are being stopped by other threads. Returns null when no worker is left to wait for, or
    // once the deadline has passed.
    Thread* ClaimNextAtExit(ULONGLONG deadline) UTILSLIB_REQUIRES(lock) {
        const DWORD exitingThreadId = ::GetCurrentThreadId();
        for (;;) {
            bool othersStopping = false;
            for (Thread* worker : running) {
                if (worker->threadId == exitingThreadId) continue;
                if (IsBeingStopped(worker)) {
                    othersStopping = true;
                    continue;
                }
                stopping.push_back(worker);  // its stop was asked for as the exit began
                return worker;
            }
            if (!othersStopping) return nullptr;
            const DWORD remainingMs = Remaining(deadline);
            if (remainingMs == 0) return nullptr;
            stopEnded.Wait(lock, remainingMs);
        }
    }

    // Makes the calling thread the one that waits for the worker, once any other stop of it has
    // ended. Returns false when there is nothing to wait for: not started, already reaped or given
    // up on, called from the worker's own body, or, once the exit has begun, its bound is spent.
    bool ClaimStop(Thread& worker) UTILSLIB_REQUIRES(lock) {
        for (;;) {
            // Only threadHandle tells whether a thread was started; finishedHandle alone is ignored.
            if (!worker.threadHandle.IsValid() || IsGivenUp(&worker)) return false;
            worker.stopRequested = true;
            if (worker.threadId == ::GetCurrentThreadId()) return false;  // the body itself: never wait for oneself
            if (!IsBeingStopped(&worker)) break;
            // Another thread is stopping the worker: wait until it has reaped the thread, so that an
            // owner never destroys the worker while, say, the stop at exit still waits for it.
            const DWORD timeoutMs = StopTimeoutMs(worker);
            if (timeoutMs == 0) return false;
            stopEnded.Wait(lock, timeoutMs);
        }
        stopping.push_back(&worker);
        return true;
    }

    // How long a stop may wait for a worker: its stop limit, until the exit begins; then no longer
    // than what is left of the exit's bound. A worker the exit gave up on waits for something the
    // exiting thread holds, and a later stop of it (a static worker's destructor, which runs after
    // the stop at exit) would otherwise wait for ever.
    DWORD StopTimeoutMs(const Thread& worker) const UTILSLIB_REQUIRES(lock) {
        return exiting ? (std::min)(Remaining(exitDeadline), worker.stopLimit) : worker.stopLimit;
    }

    // After the claimed wait: reaps the thread when it has ended, or else gives it up for good
    // (it keeps its handles, and no stop waits for it again); gives the claim up and wakes
    // whoever waits for it.
    void EndStop(Thread& worker, bool threadEnded) UTILSLIB_REQUIRES(lock) {
        Forget(stopping, &worker);
        Forget(running, &worker);
        if (threadEnded) {
            worker.threadHandle.Reset();
            worker.finishedHandle.Reset();
        } else {
            givenUpOn.push_back(&worker);
            worker.flags->givenUp = true;
        }
        stopEnded.WakeAll();
    }

    // Waits, with no lock held, for a worker this thread has claimed, whose finished event and
    // thread are `waitFor`, for up to timeoutMs; then gives the claim up. Returns whether the
    // thread ended. The body, or a thread stopping another worker meanwhile, may need the lock;
    // and the thread itself is waited on too, since a thread ended by other means (the process
    // ending it) never sets the event. A body still running then is blocked or looping: the call
    // it is blocked in is cancelled, and before the exit it has a little longer to come back.
    bool AwaitClaimed(Thread& worker, const HANDLE (&waitFor)[2], DWORD timeoutMs) UTILSLIB_EXCLUDES(lock) {
        DWORD waited = ::WaitForMultipleObjects(2, waitFor, FALSE, timeoutMs);
        if (waited == WAIT_TIMEOUT) {
            ::CancelSynchronousIo(waitFor[1]);
            const DWORD graceMs = IsExiting() ? 0 : kCancelGraceMs;
            waited = ::WaitForMultipleObjects(2, waitFor, FALSE, graceMs);
        }
        CriticalSectionGuard guard(lock);
        EndStop(worker, waited != WAIT_TIMEOUT);
        return waited != WAIT_TIMEOUT;
    }

    bool IsExiting() UTILSLIB_EXCLUDES(lock) {
        CriticalSectionGuard guard(lock);
        return exiting;
    }
    // Whether a stop gave the worker up: its thread may still run.
    bool IsGivenUp(const Thread* worker) const UTILSLIB_REQUIRES(lock) {
        return std::find(givenUpOn.begin(), givenUpOn.end(), worker) != givenUpOn.end();
    }
    // Called as a worker given up on is destroyed: its address may be reused.
    void ForgetGivenUp(const Thread* worker) UTILSLIB_EXCLUDES(lock) {
        CriticalSectionGuard guard(lock);
        Forget(givenUpOn, worker);
    }

    // Whether a thread waits for the worker (claimed it) just now.
    bool IsBeingStopped(const Thread* worker) const UTILSLIB_REQUIRES(lock) {
        return std::find(stopping.begin(), stopping.end(), worker) != stopping.end();
    }
    void Forget(std::vector<Thread*>& workers, const Thread* worker) UTILSLIB_REQUIRES(lock) {
        workers.erase(std::remove(workers.begin(), workers.end(), worker), workers.end());
    }

    CriticalSection lock;
    ConditionVariable stopEnded;                               // woken whenever a thread gives up its claim on a worker
    std::vector<Thread*> running UTILSLIB_GUARDED_BY(lock);    // started and not yet reaped
    std::vector<Thread*> stopping UTILSLIB_GUARDED_BY(lock);   // claimed: a thread waits for each of them
    std::vector<Thread*> givenUpOn UTILSLIB_GUARDED_BY(lock);  // a stop gave up on them; they may still run
    bool exiting UTILSLIB_GUARDED_BY(lock) = false;            // the stop at exit has begun
    ULONGLONG exitDeadline UTILSLIB_GUARDED_BY(lock) = 0;      // when the exit stops waiting for workers

private:
    friend class NoDestructor<Workers>;
    Workers() = default;

    static std::atomic<Workers*> built;  // set by Get()
};

std::atomic<Thread::Workers*> Thread::Workers::built{nullptr};

Thread::Thread(const std::string& threadName, unsigned long stopLimitMs)
    : flags(new Flags()),
      threadHandle(),
      stopRequested(flags->stopRequested),
      givenUp(flags->givenUp),
      finishedHandle(),
      threadId(0),
      name(threadName),
      stopLimit(stopLimitMs) {}

Thread::~Thread() {
    Stop();
    if (threadHandle.IsValid()) {
        // Given up on: the thread may still run, and ThreadMain sets the finished event once the
        // body returns. The handles and the flag stay until the process ends.
        Workers::IfBuilt()->ForgetGivenUp(this);
        (void)threadHandle.Release();
        (void)finishedHandle.Release();
        return;
    }
    // Only threadHandle tells whether a thread was started: a finishedHandle put in place without
    // one belongs to whoever put it there, and is left open.
    (void)finishedHandle.Release();
    delete flags;
}

bool Thread::Start() {
    Workers& workers = Workers::Get();
    Workers::RegisterStopAtExit();
    {
        CriticalSectionGuard guard(workers.lock);
        if (workers.exiting || threadHandle.IsValid()) return false;
    }
    BeforeStart();
    const bool started = StartThread(workers);
    AfterStart(started);
    return started;
}

bool Thread::StartThread(Workers& workers) {
    CriticalSectionGuard guard(workers.lock);
    if (workers.exiting || threadHandle.IsValid()) return false;
    // The only steps here that can throw: later a worker is listed, and claimed, without fail.
    workers.running.reserve(workers.running.size() + 1);
    workers.stopping.reserve(workers.running.capacity());
    workers.givenUpOn.reserve(workers.givenUpOn.size() + workers.running.capacity());

    // An event rather than the thread handle itself, so that the two handle fields are
    // separate handles and each can be closed once.
    HANDLE rawFinished = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (rawFinished == nullptr) return false;
    UniqueHandle finished(rawFinished);
    // In a DLL the new thread holds a reference to it, and gives it up as it ends: the DLL stays
    // loaded for as long as the thread may run its code, however soon it is freed.
    HMODULE dllReference = nullptr;
    if (LibraryIsInDll() &&
        !::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &kModuleAnchor, &dllReference)) {
        return false;
    }

    stopRequested = false;
    // Created suspended, so that the fields are in place before the body can read them.
    DWORD newThreadId = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, &ThreadEntry::Main, this, CREATE_SUSPENDED, &newThreadId);
    if (thread == nullptr) {
        if (dllReference != nullptr) ::FreeLibrary(dllReference);
        return false;
    }
    threadId = newThreadId;
    finishedHandle = std::move(finished);
    threadHandle.Reset(thread);
    workers.running.push_back(this);
    ::ResumeThread(thread);
    return true;
}

void Thread::Stop() {
    BeforeStop();
    Workers* workers = Workers::IfBuilt();
    if (workers == nullptr) return;

    HANDLE waitFor[2] = {};
    DWORD timeoutMs = INFINITE;
    {
        CriticalSectionGuard guard(workers->lock);
        if (!workers->ClaimStop(*this)) return;
        waitFor[0] = finishedHandle.Get();
        waitFor[1] = threadHandle.Get();
        timeoutMs = workers->StopTimeoutMs(*this);
    }
    workers->AwaitClaimed(*this, waitFor, timeoutMs);
}

void Thread::StopWorkersAtExit() {
    Workers* workers = Workers::IfBuilt();
    if (workers == nullptr) return;
    const ULONGLONG deadline = ::GetTickCount64() + kExitStopLimitMs;
    {
        CriticalSectionGuard guard(workers->lock);
        workers->exiting = true;
        workers->exitDeadline = deadline;
        // Every worker winds down at once, so that the waits below overlap.
        for (Thread* worker : workers->running) worker->stopRequested = true;
    }
    if (LibraryIsInDll()) return;

    for (;;) {
        Thread* worker = nullptr;
        HANDLE waitFor[2] = {};
        {
            CriticalSectionGuard guard(workers->lock);
            worker = workers->ClaimNextAtExit(deadline);
            if (worker == nullptr) return;
            waitFor[0] = worker->finishedHandle.Get();
            waitFor[1] = worker->threadHandle.Get();
        }
        // The claim keeps the worker alive while the lock is not held: its owner's Stop(), and so
        // its destruction, waits until the claim is given up.
        if (!workers->AwaitClaimed(*worker, waitFor, Remaining(deadline))) return;
    }
}

DWORD WINAPI ThreadEntry::Main(LPVOID parameter) {
    Thread* self = static_cast<Thread*>(parameter);
    // Taken before the body runs: once a stop has given the body up, the owner may destroy the
    // object while it runs. The event itself stays open until the thread has ended.
    const HANDLE finished = self->finishedHandle.Get();
    Thread::RunBody(self);
    // From here on the owner may destroy the object: nothing of it is touched after this.
    ::SetEvent(finished);
    // The reference Start() took keeps a DLL loaded until this thread has left its code.
    if (LibraryIsInDll()) ::FreeLibraryAndExitThread(LibraryModule(), 0);
    return 0;
}

}  // namespace UtilsLib
