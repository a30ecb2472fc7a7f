#include "utilslib/runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

bool HandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != FALSE;
}

// A worker whose body can be told what to do, and which reports what it saw.
class TestThread final : public UtilsLib::Thread {
public:
    enum class Body { kUntilStopped, kReturnAtOnce, kStopItself, kLingerAfterStop };

    explicit TestThread(Body bodyKind = Body::kUntilStopped)
        : Thread("TestThread"),
          body(bodyKind),
          started(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          lingerEnds(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~TestThread() {
        Stop();
        ::CloseHandle(started);
        ::CloseHandle(lingerEnds);
    }

    HANDLE ThreadHandle() const { return threadHandle.Get(); }
    HANDLE FinishedHandle() const { return finishedHandle.Get(); }
    void SetFinishedHandle(HANDLE handle) { finishedHandle.Reset(handle); }
    bool StopRequested() const { return stopRequested; }
    DWORD ThreadId() const { return threadId; }
    HANDLE Started() const { return started; }

    // Lets a kLingerAfterStop body end.
    void EndLinger() { ::SetEvent(lingerEnds); }

    DWORD idSeenByBody = 0;
    DWORD bodyThreadId = 0;
    bool stopSeenByBody = false;
    std::atomic<bool> bodyReturned{false};
    bool returnedFromOwnStop = false;

protected:
    void Run() override {
        idSeenByBody = threadId;
        bodyThreadId = ::GetCurrentThreadId();
        ::SetEvent(started);
        if (body == Body::kReturnAtOnce) return;
        if (body == Body::kStopItself) {
            Stop();
            returnedFromOwnStop = true;
        }
        // Bodies poll the flag: that is their contract with Stop().
        while (!stopRequested) ::Sleep(1);
        stopSeenByBody = true;
        if (body == Body::kLingerAfterStop) ::WaitForSingleObject(lingerEnds, INFINITE);
        bodyReturned = true;
    }

private:
    Body body;
    HANDLE started;
    HANDLE lingerEnds;
};

// A worker with a stop limit whose body blocks in a call: a read of a pipe that nobody writes,
// which the system can cancel, or a wait for an event, which it cannot.
class BlockedThread final : public UtilsLib::Thread {
public:
    enum class Call { kPipeRead, kWait };
    static const DWORD kStopLimitMs = 1000;

    explicit BlockedThread(Call blockedIn)
        : Thread("BlockedThread", kStopLimitMs),
          call(blockedIn),
          blocking(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          release(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        ::CreatePipe(&readEnd, &writeEnd, nullptr, 0);
    }
    ~BlockedThread() { Stop(); }

    HANDLE ThreadHandle() const { return threadHandle.Get(); }
    // Set just before the body blocks.
    HANDLE Blocking() const { return blocking; }
    // Ends a kWait body's wait.
    void Release() { ::SetEvent(release); }

    std::atomic<DWORD> readError{0};  // what the read failed with

protected:
    void Run() override {
        ::SetEvent(blocking);
        if (call == Call::kWait) {
            ::WaitForSingleObject(release, INFINITE);
            return;
        }
        char byte = 0;
        DWORD read = 0;
        if (!::ReadFile(readEnd, &byte, 1, &read, nullptr)) readError = ::GetLastError();
    }

private:
    Call call;
    HANDLE blocking;  // the handles live as long as the test program: a body given up on may use them
    HANDLE release;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
};

TEST(ThreadTest, AStopPastItsLimitCancelsTheBodysBlockedCallAndReapsTheThread) {
    BlockedThread thread(BlockedThread::Call::kPipeRead);
    ASSERT_TRUE(thread.Start());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.Blocking(), INFINITE));
    thread.Stop();
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), thread.readError.load()) << "the read was not cancelled";
    // The body comes back from the cancelled call within the grace Stop() gives it.
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.ThreadHandle()) << "the thread was given up, not reaped";
}

TEST(ThreadTest, AWorkerGivenUpOnIsNeverWaitedForAgainNorItsHandlesClosed) {
    auto* thread = new BlockedThread(BlockedThread::Call::kWait);
    ASSERT_TRUE(thread->Start());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread->Blocking(), INFINITE));
    thread->Stop();  // a wait cannot be cancelled: the worker is given up on
    const HANDLE threadHandle = thread->ThreadHandle();
    ASSERT_NE(INVALID_HANDLE_VALUE, threadHandle);

    // The body ends now. A stop, or the destructor's, that waited for it again would reap the
    // thread and close its handles; they return at once and leave them be.
    thread->Release();
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(threadHandle, 30000));
    thread->Stop();
    EXPECT_EQ(threadHandle, thread->ThreadHandle()) << "a second stop waited for the worker";
    delete thread;
    EXPECT_TRUE(HandleIsOpen(threadHandle)) << "the destructor waited for the worker and closed its handle";
}

// Counts the steps a derived class takes around the start and the stop.
class SteppedThread final : public UtilsLib::Thread {
public:
    SteppedThread() : Thread("SteppedThread") {}
    ~SteppedThread() { Stop(); }

    int beforeStart = 0;
    int afterStart = 0;
    int beforeStop = 0;
    DWORD idAfterStart = 0;

protected:
    void Run() override {
        while (!stopRequested) ::Sleep(1);
    }
    void BeforeStart() override { ++beforeStart; }
    void AfterStart(bool started) override {
        if (!started) return;
        ++afterStart;
        idAfterStart = threadId;
    }
    void BeforeStop() override { ++beforeStop; }
};

TEST(ThreadTest, ADerivedClassesStepsRunAroundEveryStartAndStopThroughTheBase) {
    SteppedThread thread;
    UtilsLib::Thread& base = thread;
    ASSERT_TRUE(base.Start());
    EXPECT_EQ(1, thread.beforeStart);
    EXPECT_EQ(1, thread.afterStart);
    EXPECT_NE(0u, thread.idAfterStart) << "the thread's id is set before the step after the start";
    EXPECT_FALSE(base.Start()) << "a second start of a running worker";
    EXPECT_EQ(1, thread.beforeStart) << "a start that starts nothing takes no step before it";
    EXPECT_EQ(1, thread.afterStart);
    base.Stop();
    EXPECT_EQ(1, thread.beforeStop);
    ASSERT_TRUE(base.Start()) << "started again";
    EXPECT_EQ(2, thread.beforeStart);
    EXPECT_EQ(2, thread.afterStart);
}

TEST(ThreadTest, NeverStartedIsDestroyedWithoutWaitingOrClosing) {
    // A finishedHandle without a threadHandle is no started thread: the destructor neither
    // waits on the (never signalled) event nor closes it.
    HANDLE neverSignalled = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        TestThread thread;
        EXPECT_EQ(INVALID_HANDLE_VALUE, thread.ThreadHandle());
        EXPECT_EQ(INVALID_HANDLE_VALUE, thread.FinishedHandle());
        EXPECT_FALSE(thread.StopRequested());
        thread.SetFinishedHandle(neverSignalled);
    }
    EXPECT_TRUE(HandleIsOpen(neverSignalled));
    ::CloseHandle(neverSignalled);
}

TEST(ThreadTest, StartRunsTheBodyWithItsIdInPlace) {
    TestThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.Started(), INFINITE));

    EXPECT_NE(INVALID_HANDLE_VALUE, thread.ThreadHandle());
    EXPECT_NE(INVALID_HANDLE_VALUE, thread.FinishedHandle());
    EXPECT_FALSE(thread.StopRequested());
    EXPECT_EQ(thread.bodyThreadId, thread.idSeenByBody);
    EXPECT_EQ(thread.bodyThreadId, thread.ThreadId());
    EXPECT_FALSE(thread.Start()) << "a started thread cannot be started again";
}

TEST(ThreadTest, StopRaisesTheFlagWaitsAndClosesBothHandles) {
    TestThread thread;
    ASSERT_TRUE(thread.Start());
    const HANDLE threadHandle = thread.ThreadHandle();
    const HANDLE finishedHandle = thread.FinishedHandle();

    thread.Stop();

    EXPECT_TRUE(thread.stopSeenByBody) << "Stop returned before the body saw the flag and returned";
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.ThreadHandle());
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.FinishedHandle());
    EXPECT_FALSE(HandleIsOpen(threadHandle));
    EXPECT_FALSE(HandleIsOpen(finishedHandle));

    thread.Stop();  // a second stop does nothing
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.ThreadHandle());
}

TEST(ThreadTest, DestroyingAStartedThreadStopsIt) {
    HANDLE threadHandle = nullptr;
    {
        TestThread thread;
        ASSERT_TRUE(thread.Start());
        // A handle of our own, to see the thread end after the object is gone.
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), thread.ThreadHandle(), ::GetCurrentProcess(),
                                      &threadHandle, SYNCHRONIZE, FALSE, 0));
    }
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(threadHandle, INFINITE));
    ::CloseHandle(threadHandle);
}

TEST(ThreadTest, FinishedHandleIsSignalledWhenTheBodyReturns) {
    // Without any stop request: the body ends by itself. (One that throws ends the process:
    // the process-end tests show it.)
    TestThread thread(TestThread::Body::kReturnAtOnce);
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.FinishedHandle(), INFINITE));
    EXPECT_FALSE(thread.StopRequested());
}

TEST(ThreadTest, AStoppedThreadCanBeStartedAgain) {
    TestThread thread;
    ASSERT_TRUE(thread.Start());
    thread.Stop();
    ::ResetEvent(thread.Started());

    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.StopRequested());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.Started(), INFINITE));
    EXPECT_EQ(thread.bodyThreadId, thread.ThreadId());
}

TEST(ThreadTest, AStopFromTheBodyItselfRaisesTheFlagAndNeverWaitsForItself) {
    TestThread thread(TestThread::Body::kStopItself);
    ASSERT_TRUE(thread.Start());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.FinishedHandle(), 30000))
        << "the body's own Stop() waited for the body";
    EXPECT_TRUE(thread.returnedFromOwnStop);
    EXPECT_TRUE(thread.stopSeenByBody);
    EXPECT_NE(INVALID_HANDLE_VALUE, thread.ThreadHandle()) << "the body cannot reap its own thread";

    thread.Stop();  // the owner's stop reaps it
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.ThreadHandle());
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.FinishedHandle());
}

TEST(ThreadTest, AStopReturnsForAThreadThatEndedWithoutItsBodyReturning) {
    TestThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.Started(), INFINITE));
    // Ended as the process's end ends it: the finished event is never set.
    ASSERT_TRUE(::TerminateThread(thread.ThreadHandle(), 0));

    struct Stopper {
        static DWORD WINAPI Run(LPVOID parameter) {
            static_cast<TestThread*>(parameter)->Stop();
            return 0;
        }
    };
    HANDLE stopper = ::CreateThread(nullptr, 0, &Stopper::Run, &thread, 0, nullptr);
    ASSERT_NE(nullptr, stopper);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(stopper, 30000)) << "Stop() waits for the finished event alone";
    ::CloseHandle(stopper);
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.ThreadHandle());
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.FinishedHandle());
}

TEST(ThreadTest, SeveralThreadsStoppingOneWorkerAllReturnOnlyOnceItHasEnded) {
    TestThread thread(TestThread::Body::kLingerAfterStop);
    ASSERT_TRUE(thread.Start());
    const HANDLE threadHandle = thread.ThreadHandle();
    const HANDLE finishedHandle = thread.FinishedHandle();

    struct Stopper {
        TestThread* thread;
        HANDLE calling = nullptr;  // set once the stopper is about to call Stop()
        bool endedBeforeStopReturned = false;
        static DWORD WINAPI Run(LPVOID parameter) {
            Stopper* stopper = static_cast<Stopper*>(parameter);
            ::SetEvent(stopper->calling);
            stopper->thread->Stop();
            stopper->endedBeforeStopReturned = stopper->thread->bodyReturned;
            return 0;
        }
    };
    const int kStoppers = 4;
    std::vector<Stopper> stoppers(kStoppers, Stopper{&thread});
    std::vector<HANDLE> threads;
    for (Stopper& stopper : stoppers) {
        stopper.calling = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        threads.push_back(::CreateThread(nullptr, 0, &Stopper::Run, &stopper, 0, nullptr));
        ASSERT_NE(nullptr, threads.back());
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(stopper.calling, INFINITE));
    }
    thread.EndLinger();
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(kStoppers, threads.data(), TRUE, 30000))
        << "a stopper never returned";
    // Before anything else here opens handles (the first SCOPED_TRACE of a thread does).
    EXPECT_EQ(INVALID_HANDLE_VALUE, thread.ThreadHandle());
    EXPECT_FALSE(HandleIsOpen(threadHandle));
    EXPECT_FALSE(HandleIsOpen(finishedHandle));

    for (int i = 0; i < kStoppers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(stoppers[static_cast<size_t>(i)].endedBeforeStopReturned) << "Stop() returned before the body had";
        ::CloseHandle(threads[static_cast<size_t>(i)]);
        ::CloseHandle(stoppers[static_cast<size_t>(i)].calling);
    }
}

}  // namespace
