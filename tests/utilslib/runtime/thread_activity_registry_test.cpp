/*
 * Checks how the registry records per-thread activity: touches and ensured entries go in through
 * one shared instance, and each test reads them back as a snapshot vector and compares ids, ticks
 * and order. The thread ids are plain numbers such as 42 or 100, not ids of running threads. Exact
 * entry counts hold only because a test starts with no entries of another's. The last test races
 * several threads to the first touch.
 */
#include "utilslib/runtime/thread_activity_registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

using UtilsLib::ThreadActivityEntry;
using UtilsLib::ThreadActivityRegistry;

namespace {

// Every test runs in a process of its own, so the registry starts out absent.

const ThreadActivityEntry* Find(const std::vector<ThreadActivityEntry>& entries, DWORD threadId) {
    // The result points into the caller's vector, so it is good only as long as that snapshot is;
    // null means no entry has the id.
    for (const ThreadActivityEntry& entry : entries) {
        if (entry.threadId == threadId) return &entry;
    }
    return nullptr;
}

TEST(ThreadActivityRegistryTest, FirstTouchCreatesTheEntryAndLaterTouchesMoveOnlyTheTick) {
    const ULONGLONG before = ::GetTickCount64();
    ThreadActivityRegistry::Touch(42);
    const ULONGLONG after = ::GetTickCount64();

    std::vector<ThreadActivityEntry> entries = ThreadActivityRegistry::Instance()->Snapshot();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(42u, entries[0].threadId);
    EXPECT_EQ("", entries[0].name);
    EXPECT_FALSE(entries[0].flag);
    EXPECT_GE(entries[0].lastActiveTick, before);
    EXPECT_LE(entries[0].lastActiveTick, after);

    // Wait for the clock to move, so that a second touch must change the tick.
    while (::GetTickCount64() == after) ::Sleep(1);
    ThreadActivityRegistry::Touch(42);
    entries = ThreadActivityRegistry::Instance()->Snapshot();
    ASSERT_EQ(1u, entries.size());
    // Strictly greater is sound here, since the loop above left only once the clock had passed the
    // first touch's upper bound.
    EXPECT_GT(entries[0].lastActiveTick, after);
    EXPECT_EQ(42u, entries[0].threadId);
    EXPECT_EQ("", entries[0].name);
    EXPECT_FALSE(entries[0].flag);
}

TEST(ThreadActivityRegistryTest, EntriesAreInAscendingUnsignedOrder) {
    // The larger id goes in first, so insertion order would fail; so would a signed comparison,
    // which takes 0x80000000 as negative and puts it before 5.
    ThreadActivityRegistry::Touch(0x80000000u);
    ThreadActivityRegistry::Touch(5);

    const std::vector<ThreadActivityEntry> entries = ThreadActivityRegistry::Instance()->Snapshot();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(5u, entries[0].threadId);
    EXPECT_EQ(0x80000000u, entries[1].threadId);
}

TEST(ThreadActivityRegistryTest, EnsureEntryLeavesAnExistingEntryAlone) {
    ThreadActivityRegistry* registry = ThreadActivityRegistry::Instance();
    const DWORD fresh = 7;
    registry->EnsureEntry(fresh);
    ThreadActivityRegistry::Touch(9);
    // The temporary snapshot lives to the end of this statement, long enough to copy the tick out.
    const ULONGLONG touched = Find(registry->Snapshot(), 9)->lastActiveTick;

    const DWORD existing = 9;
    registry->EnsureEntry(existing);

    const std::vector<ThreadActivityEntry> entries = registry->Snapshot();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(0u, Find(entries, 7)->lastActiveTick) << "a new entry starts at tick 0";
    EXPECT_EQ(touched, Find(entries, 9)->lastActiveTick);
}

struct RacingToucher {
    HANDLE go;
    DWORD threadId;
    ThreadActivityRegistry* seen;
};

DWORD WINAPI TouchOnGo(LPVOID parameter) {
    RacingToucher* toucher = static_cast<RacingToucher*>(parameter);
    ::WaitForSingleObject(toucher->go, INFINITE);
    ThreadActivityRegistry::Touch(toucher->threadId);
    toucher->seen = ThreadActivityRegistry::Instance();
    return 0;
}

TEST(ThreadActivityRegistryTest, ConcurrentFirstTouchesMakeOneRegistry) {
    const DWORD kThreads = 8;
    // Manual-reset, so one SetEvent releases all the waiting threads.
    HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Sized up front: the threads keep pointers to the elements, which growth would move.
    std::vector<RacingToucher> touchers(kThreads);
    std::vector<HANDLE> threads;
    for (DWORD i = 0; i < kThreads; ++i) {
        // Ids 100 to 107 are distinct, so a touch lost to a second registry would leave fewer than
        // 8 entries.
        touchers[i] = {go, 100 + i, nullptr};
        threads.push_back(::CreateThread(nullptr, 0, &TouchOnGo, &touchers[i], 0, nullptr));
    }
    ::SetEvent(go);
    ::WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);

    ThreadActivityRegistry* registry = ThreadActivityRegistry::Instance();
    for (const RacingToucher& toucher : touchers) EXPECT_EQ(registry, toucher.seen);
    EXPECT_EQ(static_cast<size_t>(kThreads), registry->Snapshot().size());
    for (HANDLE thread : threads) ::CloseHandle(thread);
    ::CloseHandle(go);
}

}  // namespace
