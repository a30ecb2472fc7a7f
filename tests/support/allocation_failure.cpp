#include "tests/support/allocation_failure.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

enum class Mode { kOff, kSizeAtLeast, kNthOnThread, kNthOffThread, kAllOffThread };

std::atomic<Mode> mode{Mode::kOff};
std::atomic<std::size_t> sizeLimit{0};
std::atomic<int> countdown{0};
std::atomic<DWORD> armingThread{0};
std::atomic<int> failures{0};

bool ShouldFail(std::size_t size) {
    switch (mode.load()) {
        case Mode::kOff:
            return false;
        case Mode::kSizeAtLeast:
            return size >= sizeLimit.load();
        case Mode::kNthOnThread:
            return ::GetCurrentThreadId() == armingThread.load() && countdown.fetch_sub(1) == 1;
        case Mode::kNthOffThread:
            return ::GetCurrentThreadId() != armingThread.load() && countdown.fetch_sub(1) == 1;
        case Mode::kAllOffThread:
            return ::GetCurrentThreadId() != armingThread.load();
    }
    return false;
}

void Arm(Mode newMode, int n) {
    failures = 0;
    countdown = n;
    armingThread = ::GetCurrentThreadId();
    mode = newMode;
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
void Disarm() { mode = Mode::kOff; }

}  // namespace AllocationFailure

// The program's own allocation functions; the other forms of new (nothrow, arrays) reach these.
void* operator new(std::size_t size) {
    if (ShouldFail(size)) {
        ++failures;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
