#include "utilslib/runtime/thread.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

bool HandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != FALSE;
}

// A worker whose body can be told what to do, and which reports what it saw.
class TestThread final : public UtilsLib::Thread {
public:
    enum class Body { kUntilStopped, kReturnAtOnce, kThrow };

    explicit TestThread(Body bodyKind = Body::kUntilStopped)
        : Thread("TestThread"), body(bodyKind), started(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~TestThread() {
        Stop();
        ::CloseHandle(started);
    }

    HANDLE ThreadHandle() const { return threadHandle; }
    HANDLE FinishedHandle() const { return finishedHandle; }
    void SetFinishedHandle(HANDLE handle) { finishedHandle = handle; }
    bool StopRequested() const { return stopRequested; }
    DWORD ThreadId() const { return threadId; }
    HANDLE Started() const { return started; }

    DWORD idSeenByBody = 0;
    DWORD bodyThreadId = 0;
    bool stopSeenByBody = false;

protected:
    void Run() override {
        idSeenByBody = threadId;
        bodyThreadId = ::GetCurrentThreadId();
        ::SetEvent(started);
        if (body == Body::kThrow) throw std::runtime_error("body failed");
        if (body == Body::kReturnAtOnce) return;
        // Bodies poll the flag: that is their contract with Stop().
        while (!stopRequested) ::Sleep(1);
        stopSeenByBody = true;
    }

private:
    Body body;
    HANDLE started;
};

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
    const TestThread::Body kBodies[] = {TestThread::Body::kReturnAtOnce, TestThread::Body::kThrow};
    for (TestThread::Body body : kBodies) {
        SCOPED_TRACE(static_cast<int>(body));
        TestThread thread(body);
        ASSERT_TRUE(thread.Start());
        // Without any stop request: the body ends by itself, even by throwing, and the
        // process goes on.
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.FinishedHandle(), INFINITE));
        EXPECT_FALSE(thread.StopRequested());
    }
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

}  // namespace
