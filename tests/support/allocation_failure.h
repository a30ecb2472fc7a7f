#pragma once

#include <cstddef>

// Makes operator new fail on demand, for the test programs that link allocation_failure.cpp:
// memory running out, for real, at a chosen allocation. Every arming lasts until Disarm().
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
