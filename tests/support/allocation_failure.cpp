/*
 * Replaces the program's global operator new and delete, so that a test can choose which
 * allocation fails, which one waits and whether freed memory may be reused. The arming functions
 * only set shared atomics, which operator new and Free read in whatever thread they run. An
 * allocation first passes the hold, then the failure check, and only then reaches malloc. Holding,
 * failing and keeping freed memory are armed separately and can be combined, while a new failure
 * mode replaces the one before.
 */
#include "tests/support/allocation_failure.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum class Mode { kOff, kSizeAtLeast, kNthOnThread, kNthOffThread, kAllOffThread };

std::atomic<Mode> mode{Mode::kOff};
std::atomic<std::size_t> sizeLimit{0};
std::atomic<int> countdown{0};
std::atomic<DWORD> armingThread{0};
std::atomic<int> failures{0};

// The held allocation: which one, and the two events it and the test meet on (manual-reset, made
// once and kept for the life of the program).
std::atomic<bool> holdArmed{false};
std::atomic<std::size_t> holdSize{0};
std::atomic<DWORD> holdThread{0};
struct HoldEvents {
    HANDLE reached = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);  // the held allocation waits
    HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);  // it may go on
};
HoldEvents& Events() {
    static HoldEvents events;
    return events;
}

std::atomic<bool> keepFreed{false};

bool ShouldFail(std::size_t size) {
    switch (mode.load()) {
        case Mode::kOff:
            return false;
        case Mode::kSizeAtLeast:
            return size >= sizeLimit.load();
        case Mode::kNthOnThread:
            // The thread is compared first, so other threads never use up the count. fetch_sub
            // returns the value before the subtraction: armed with 2, the first allocation sees 2
            // and passes, the second sees 1 and fails, and later ones see 0 or less and pass.
            return ::GetCurrentThreadId() == armingThread.load() && countdown.fetch_sub(1) == 1;
        case Mode::kNthOffThread:
            return ::GetCurrentThreadId() != armingThread.load() && countdown.fetch_sub(1) == 1;
        case Mode::kAllOffThread:
            return ::GetCurrentThreadId() != armingThread.load();
    }
    return false;
}

// Only the first allocation that matches is held: the arming is taken by it.
void HoldIfArmed(std::size_t size) {
    if (!holdArmed.load() || size < holdSize.load() || ::GetCurrentThreadId() != holdThread.load()) return;
    bool armed = true;
    if (!holdArmed.compare_exchange_strong(armed, false)) return;
    ::SetEvent(Events().reached);
    ::WaitForSingleObject(Events().release, INFINITE);
}

void Arm(Mode newMode, int n) {
    failures = 0;
    countdown = n;
    armingThread = ::GetCurrentThreadId();
    // Stored last, so a thread that sees the new mode also sees the count and thread id that
    // belong to it.
    mode = newMode;
}

void Free(void* memory) {
    if (memory == nullptr) return;
    if (keepFreed.load()) {
        // _msize gives the size of the whole block, so this needs no size from the caller and
        // serves all forms of delete.
        std::memset(memory, 0, _msize(memory));
        return;
    }
    std::free(memory);
}

}  // namespace

namespace AllocationFailure {

void FailAllocationsOfAtLeast(std::size_t bytes) {
    sizeLimit = bytes;
    Arm(Mode::kSizeAtLeast, 0);
}
void FailNthAllocationOnThisThread(int n) { Arm(Mode::kNthOnThread, n); }
void FailNthAllocationOffThisThread(int n) { Arm(Mode::kNthOffThread, n); }
void FailAllAllocationsOffThisThread() { Arm(Mode::kAllOffThread, 0); }
int FailedCount() { return failures.load(); }

void HoldNextAllocationOfAtLeast(std::size_t bytes, DWORD threadId) {
    ::ResetEvent(Events().reached);
    ::ResetEvent(Events().release);
    // Both events are reset before this, since Disarm() leaves the release event signalled and the
    // next hold would run straight through. holdArmed comes last, once the size and thread it is
    // matched with are in place.
    holdSize = bytes;
    holdThread = threadId;
    holdArmed = true;
}
bool AwaitHeldAllocation(DWORD timeoutMs) {
    return ::WaitForSingleObject(Events().reached, timeoutMs) == WAIT_OBJECT_0;
}
void ReleaseHeldAllocation() { ::SetEvent(Events().release); }

void KeepFreedMemoryFromReuse() { keepFreed = true; }

// The failure count is kept, so FailedCount() can still be read afterwards.
void Disarm() {
    mode = Mode::kOff;
    keepFreed = false;
    holdArmed = false;
    ReleaseHeldAllocation();
}

}  // namespace AllocationFailure

// The program's own allocation functions; the other forms of new (nothrow, arrays) reach these.
void* operator new(std::size_t size) {
    HoldIfArmed(size);
    // Checked after the hold, so a mode armed while the allocation waits applies to it.
    if (ShouldFail(size)) {
        ++failures;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory; one byte gives a
    // zero-sized new its own address.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete[](void* memory) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t) noexcept { Free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Free(memory); }
