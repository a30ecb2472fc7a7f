#include "utilslib/runtime/thread.h"

namespace UtilsLib {

Thread::Thread(const std::string& threadName)
    : threadHandle(INVALID_HANDLE_VALUE),
      stopRequested(false),
      finishedHandle(INVALID_HANDLE_VALUE),
      threadId(0),
      name(threadName) {}

Thread::~Thread() { Stop(); }

bool Thread::Start() {
    if (threadHandle != INVALID_HANDLE_VALUE) return false;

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
