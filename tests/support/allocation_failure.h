#pragma once

#include <windows.h>

#include <cstddef>

// Makes operator new fail on demand, for the test programs that link allocation_failure.cpp:
// memory running out, for real, at a chosen allocation. It can also hold one allocation until the
// test lets it go, and keep freed memory from being handed out again. Every arming lasts until
// Disarm().
namespace AllocationFailure {

// Fails every allocation of at least bytes.
void FailAllocationsOfAtLeast(std::size_t bytes);
// Fails the n-th allocation (1 for the next one) made by the calling thread, and no other.
void FailNthAllocationOnThisThread(int n);
// Fails the n-th allocation made by any thread but the calling one, and no other.
void FailNthAllocationOffThisThread(int n);
// Fails every allocation made by any thread but the calling one.
void FailAllAllocationsOffThisThread();
// How many allocations have failed since the last arming.
int FailedCount();

// Holds the next allocation of at least bytes made by the thread `threadId`: it waits, before
// it takes any memory, until ReleaseHeldAllocation() or Disarm(). Armed beside any of the above.
void HoldNextAllocationOfAtLeast(std::size_t bytes, DWORD threadId);
// Waits until the held allocation has begun to wait; false when it has not after timeoutMs.
bool AwaitHeldAllocation(DWORD timeoutMs);
// Lets the held allocation go on (and the next one, should it not have come yet).
void ReleaseHeldAllocation();

// From now on memory given back is filled with zeros and never handed out again: code that reads
// it after it was freed finds zeros (an empty std::function, a null pointer), not whatever took
// its place. Armed beside any of the above; the memory is not returned afterwards.
void KeepFreedMemoryFromReuse();

// Ends every arming, and lets a held allocation go on.
void Disarm();

// Disarms when dropped, so that a failing assertion leaves nothing armed.
class Scope {
public:
    Scope() = default;
    ~Scope() { Disarm(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace AllocationFailure
