#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tests/support/registry_fixture.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/settings/live_reg_settings.h"

using UtilsLib::LiveRegSettings;
using UtilsLib::ThreadActivityRegistry;

namespace {

// The settings thread's clock, driven by the test: each read of the tick blocks until the test
// answers it, so the test knows where the thread is and what tick it sees.
struct SteppedClock {
    static HANDLE asked;     // set by the thread when it reads the tick
    static HANDLE answered;  // set by the test with the tick in place
    static std::atomic<ULONGLONG> tick;
    static std::atomic<int> reads;

    // Milliseconds the thread has paused for since the test last took them; it never sleeps.
    static std::atomic<DWORD> pausedMs;

    static unsigned long long Read() {
        ++reads;
        ::SetEvent(asked);
        ::WaitForSingleObject(answered, INFINITE);
        return tick;
    }
    static void Pause(unsigned long milliseconds) { pausedMs += milliseconds; }
    static DWORD TakePausedMs() { return pausedMs.exchange(0); }

    static constexpr UtilsLib::LiveRegSettingsCalls kCalls = {&Read, &Pause};
};
HANDLE SteppedClock::asked = nullptr;
HANDLE SteppedClock::answered = nullptr;
std::atomic<ULONGLONG> SteppedClock::tick{0};
std::atomic<int> SteppedClock::reads{0};
std::atomic<DWORD> SteppedClock::pausedMs{0};

// A settings object whose thread reads the stepped clock and pauses on it.
class SteppedSettings final : public LiveRegSettings {
public:
    SteppedSettings() : LiveRegSettings(SteppedClock::kCalls) {}

    void RequestStop() { stopRequested = true; }
    void RunHere() { Run(); }
    DWORD WorkerId() const { return threadId; }
    HANDLE Finished() const { return finishedHandle.Get(); }
};

const char kCounterName[] = "disable_udp";

// Owns the stepped clock's events.
class SteppedClockTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SteppedClock::asked = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
        SteppedClock::answered = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        ::CloseHandle(SteppedClock::asked);
        ::CloseHandle(SteppedClock::answered);
        RegistryTest::TearDown();
    }

    // Lets a started thread through its last pass, then reaps it.
    static void Finish(SteppedSettings& running) {
        if (running.Finished() == INVALID_HANDLE_VALUE) return;
        running.RequestStop();
        ::SetEvent(SteppedClock::answered);  // in case it is waiting for an answer already
        HANDLE waits[] = {running.Finished(), SteppedClock::asked};
        while (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            ::SetEvent(SteppedClock::answered);
        }
        running.Stop();
    }
};

class SettingsThreadTest : public SteppedClockTest {
protected:
    void SetUp() override {
        SteppedClockTest::SetUp();
        settings.reset(new SteppedSettings());
        semaphore = ::OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "orvq_drivetest_sm");
        ASSERT_NE(nullptr, semaphore);
    }

    void TearDown() override {
        Finish(*settings);
        settings.reset();
        if (semaphore != nullptr) ::CloseHandle(semaphore);
        SteppedClockTest::TearDown();
    }

    // Every refresh finds a new value under kCounterName, so its listener counts refreshes.
    void CountRefreshes() {
        EXPECT_TRUE(settings->AddChangeListener(kCounterName, [this](const std::string&) {
            ++refreshes;
            listenerThreads.push_back(::GetCurrentThreadId());
        }));
    }

    // Waits until the thread reads the tick, makes the next refresh find a new value, and
    // answers with tick.
    void AnswerNextRead(ULONGLONG tick) {
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(SteppedClock::asked, INFINITE));
        SetDword(kCounterName, ++registryCounter);
        SteppedClock::tick = tick;
        ::SetEvent(SteppedClock::answered);
    }

    // Waits until the thread is back at its next read: everything of the previous pass is done.
    void AwaitNextRead() {
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(SteppedClock::asked, INFINITE));
        ::SetEvent(SteppedClock::asked);  // leave the question standing for AnswerNextRead
    }

    // Ends the thread's current (or next) wait at once, as another process may.
    void ReleaseSemaphore() { ::ReleaseSemaphore(semaphore, 1, nullptr); }

    // Starts the thread and takes it through its first refresh, at tick 20 000.
    void StartAndRefreshOnce() {
        CountRefreshes();
        ASSERT_TRUE(settings->Start());
        ReleaseSemaphore();
        AnswerNextRead(20000);
        AwaitNextRead();
        ASSERT_EQ(1, refreshes);
    }

    std::unique_ptr<SteppedSettings> settings;
    HANDLE semaphore = nullptr;
    DWORD registryCounter = 1000;
    int refreshes = 0;
    std::vector<DWORD> listenerThreads;
};

TEST_F(SettingsThreadTest, AlreadyStoppedOnEntryDoesNothing) {
    CountRefreshes();
    settings->RequestStop();
    SetDword(kCounterName, 1);

    settings->RunHere();

    EXPECT_EQ(0, SteppedClock::reads);
    EXPECT_EQ(0, refreshes);
    EXPECT_TRUE(ThreadActivityRegistry::Instance()->Snapshot().empty());
}

TEST_F(SettingsThreadTest, RefreshesEveryTwentySecondsFromTickTwentyThousand) {
    CountRefreshes();
    ASSERT_TRUE(settings->Start());

    const struct {
        ULONGLONG tick;
        int refreshesAfter;
    } kPasses[] = {
        {0, 0},     {5000, 0},  {19999, 0},  // the last refresh counts from tick 0
        {20000, 1},                          // first due
        {39999, 1}, {40000, 2},              // then every 20 000 ms from the tick read before it
        {40500, 2}, {59999, 2}, {60000, 3},
    };
    for (const auto& pass : kPasses) {
        SCOPED_TRACE(pass.tick);
        ReleaseSemaphore();  // no need to sit out each 500 ms wait
        AnswerNextRead(pass.tick);
        AwaitNextRead();
        EXPECT_EQ(pass.refreshesAfter, refreshes);
    }
}

TEST_F(SettingsThreadTest, EveryPassTouchesTheActivityRegistryBeforeWaiting) {
    ASSERT_TRUE(settings->Start());
    for (ULONGLONG pass = 0; pass < 3; ++pass) {
        const ULONGLONG before = ::GetTickCount64();
        ReleaseSemaphore();
        AnswerNextRead(pass);
        AwaitNextRead();
        const std::vector<UtilsLib::ThreadActivityEntry> entries = ThreadActivityRegistry::Instance()->Snapshot();
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(settings->WorkerId(), entries[0].threadId);
        EXPECT_GE(entries[0].lastActiveTick, before);
    }
}

TEST_F(SettingsThreadTest, AReleaseEndsTheWaitWithoutForcingARefresh) {
    StartAndRefreshOnce();

    // 5 000 ms after that refresh, another process releases the semaphore.
    ReleaseSemaphore();
    AnswerNextRead(25000);
    AwaitNextRead();
    EXPECT_EQ(1, refreshes);
    // The wait took the release: the count is back at 0, so a new release is accepted.
    LONG previous = -1;
    EXPECT_TRUE(::ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(0, previous);
}

TEST_F(SettingsThreadTest, AStopDuringAPassEndsItAfterTheRefreshThatWasDue) {
    StartAndRefreshOnce();

    settings->RequestStop();
    AnswerNextRead(40000);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(settings->Finished(), INFINITE));
    EXPECT_EQ(2, refreshes);
    EXPECT_EQ(2, SteppedClock::reads) << "no pass after the one that saw the stop";
}

TEST_F(SettingsThreadTest, AListenerThatThrowsEndsNeitherTheThreadNorTheOtherListenersCalls) {
    int throwingCalls = 0;
    EXPECT_TRUE(settings->AddChangeListener(kCounterName, [&throwingCalls](const std::string&) {
        if (++throwingCalls == 1) throw std::runtime_error("listener failed");
    }));
    CountRefreshes();  // the next listener of the same name
    ASSERT_TRUE(settings->Start());

    ReleaseSemaphore();
    AnswerNextRead(20000);
    AwaitNextRead();  // the thread came back for another pass
    EXPECT_EQ(1, throwingCalls);
    EXPECT_EQ(1, refreshes) << "the listener after the one that threw still saw the change";

    ReleaseSemaphore();
    AnswerNextRead(40000);
    AwaitNextRead();
    EXPECT_EQ(2, throwingCalls);
    EXPECT_EQ(2, refreshes);
}

TEST_F(SettingsThreadTest, ListenersRunOnTheSettingsThread) {
    StartAndRefreshOnce();
    EXPECT_EQ(std::vector<DWORD>{settings->WorkerId()}, listenerThreads);
}

TEST_F(SteppedClockTest, ASemaphoreReleasedWithoutEndPacesThePassesToOneEvery50Ms) {
    // Made first by another process, with a large count: every wait ends at once, as when it is
    // released in a loop.
    HANDLE flooded = ::CreateSemaphoreA(nullptr, 100000, 100000, "orvq_drivetest_sm");
    ASSERT_NE(nullptr, flooded);
    {
        SteppedSettings settings;
        ASSERT_TRUE(settings.Start());
        const struct {
            ULONGLONG tick;    // what the pass reads after its wait
            DWORD heldBackMs;  // how long the pass then pauses
        } kPasses[] = {
            {20000, 0},   // the first pass is never held back
            {20010, 40},  // 10 ms after the last: held back to 50
            {20050, 50},  // at once after the pause that ended at 20 050
            {20100, 50},  // likewise
            {20300, 0},   // 200 ms after the last: not held back
            {20349, 1},  {21000, 0},
        };
        for (const auto& pass : kPasses) {
            SCOPED_TRACE(pass.tick);
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(SteppedClock::asked, INFINITE));
            SteppedClock::tick = pass.tick;
            ::SetEvent(SteppedClock::answered);
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(SteppedClock::asked, INFINITE));
            ::SetEvent(SteppedClock::asked);  // the next pass's read, answered in the next row
            EXPECT_EQ(pass.heldBackMs, SteppedClock::TakePausedMs());
        }
        Finish(settings);
    }
    ::CloseHandle(flooded);
}

TEST_F(SteppedClockTest, APassIsNeverHeldBackMoreThan50MsAlsoWhenTheClockReadsEarly) {
    // A pause may end a little before the tick it was meant to reach: the next pass then reads a
    // tick before the end of the one before it, and is held back by 50 ms and no more.
    const struct {
        const char* name;
        LONGLONG afterPreviousEnd;  // the pass's tick, from where the previous pass ended
        DWORD heldBackMs;
    } kCases[] = {
        {"the pause did not move the clock", -40, 50},
        {"a little before the end", -5, 50},
        {"one before the end", -1, 50},
        {"at the end", 0, 50},
        {"one after the end", 1, 49},
        {"a little after the end", 10, 40},
    };
    HANDLE flooded = ::CreateSemaphoreA(nullptr, 100000, 100000, "orvq_drivetest_sm");
    ASSERT_NE(nullptr, flooded);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The previous case's thread may have left an answer or a question standing.
        ::ResetEvent(SteppedClock::asked);
        ::ResetEvent(SteppedClock::answered);
        SteppedSettings settings;
        ASSERT_TRUE(settings.Start());
        // Answers the pass's read with `tick` and returns how long the pass then paused.
        auto pass = [](ULONGLONG tick) {
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(SteppedClock::asked, 30000)) << "the thread does not read";
            SteppedClock::TakePausedMs();
            SteppedClock::tick = tick;
            ::SetEvent(SteppedClock::answered);
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(SteppedClock::asked, 30000)) << "the pass does not end";
            ::SetEvent(SteppedClock::asked);  // the next pass's read, answered by the next call
            return SteppedClock::TakePausedMs();
        };
        EXPECT_EQ(0u, pass(20000)) << "the first pass";
        EXPECT_EQ(40u, pass(20010)) << "held back to end at 20 050";
        EXPECT_EQ(c.heldBackMs, pass(static_cast<ULONGLONG>(20050 + c.afterPreviousEnd)));
        Finish(settings);
    }
    ::CloseHandle(flooded);
}

using SettingsWithoutSemaphoreTest = SteppedClockTest;

TEST_F(SettingsWithoutSemaphoreTest, EveryPassPausesAsLongAsTheWaitWould) {
    // The semaphore's name taken by an event: the settings object gets no semaphore, and every
    // wait fails at once.
    HANDLE squatter = ::CreateEventA(nullptr, TRUE, FALSE, "orvq_drivetest_sm");
    ASSERT_NE(nullptr, squatter);
    {
        SteppedSettings withoutSemaphore;
        ASSERT_TRUE(withoutSemaphore.Start());
        for (ULONGLONG tick = 20000; tick <= 22000; tick += 1000) {
            SCOPED_TRACE(tick);
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(SteppedClock::asked, INFINITE));
            EXPECT_EQ(500u, SteppedClock::TakePausedMs()) << "the failed wait of this pass";
            SteppedClock::tick = tick;
            ::SetEvent(SteppedClock::answered);
        }
        Finish(withoutSemaphore);
    }
    ::CloseHandle(squatter);
}

// The real clock: a started settings object re-reads the registry by itself.
class RealClockSettingsTest : public RegistryTest {};

TEST_F(RealClockSettingsTest, AStartedObjectPicksUpARegistryChangeOnItsOwnThread) {
    LiveRegSettings* settings = LiveRegSettings::Instance();
    HANDLE called = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD listenerThread = 0;
    EXPECT_TRUE(settings->AddChangeListener("orvosvc_drivetest_rebase", [&](const std::string&) {
        listenerThread = ::GetCurrentThreadId();
        ::SetEvent(called);
    }));
    SetDword("orvosvc_drivetest_rebase", 77);

    ASSERT_TRUE(settings->Start());
    // The first pass refreshes as soon as the system has been up for 20 s.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(called, INFINITE));
    settings->Stop();

    EXPECT_NE(0u, listenerThread);
    EXPECT_NE(::GetCurrentThreadId(), listenerThread);
    ::CloseHandle(called);
}

}  // namespace
