#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/allocation_failure.h"
#include "tests/support/files.h"
#include "tests/support/logger_test_access.h"
#include "tests/support/registry_fixture.h"
#include "utilslib/logging/logger.h"
#include "utilslib/runtime/time_service.h"

// Stands in for the process's time service, so a test can hold the writer in its pause: each
// Sleep signals `sleeping` and waits until the test lets it go (or lets every sleep go).
class SteppedTimeService final : public UtilsLib::ITimeServiceImpl {
public:
    SteppedTimeService()
        : sleeping(::CreateEventA(nullptr, FALSE, FALSE, nullptr)),
          wakeOne(::CreateEventA(nullptr, FALSE, FALSE, nullptr)),
          wakeAll(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~SteppedTimeService() override {
        ::CloseHandle(sleeping);
        ::CloseHandle(wakeOne);
        ::CloseHandle(wakeAll);
    }

    void Sleep(DWORD milliseconds) override {
        sleptMs += milliseconds;
        if (milliseconds != 100) {
            ++otherSleeps;
            if (passShortSleeps) return;
        }
        ++sleeps;
        ::SetEvent(sleeping);
        HANDLE wakes[] = {wakeOne, wakeAll};
        ::WaitForMultipleObjects(2, wakes, FALSE, INFINITE);
    }
    // The writer's pause is an alertable sleep: it is held like any other.
    DWORD SleepEx(DWORD milliseconds, bool) override {
        Sleep(milliseconds);
        return 0;
    }
    std::int64_t Now() override { return 0; }

    // Waits until the writer is in a sleep.
    void AwaitSleep() { ::WaitForSingleObject(sleeping, INFINITE); }
    // Ends the sleep the writer is in.
    void WakeOne() { ::SetEvent(wakeOne); }
    // From now on no sleep holds the writer.
    void WakeAll() { ::SetEvent(wakeAll); }
    // From now on every sleep holds the writer again. Only while no writer runs.
    void Hold() {
        ::ResetEvent(wakeAll);
        ::ResetEvent(sleeping);
    }

    // The writer's clock, for a test that replaces it (SteppedTicks): every sleep asked for
    // counts as slept in full, whether it held the writer or not.
    std::atomic<ULONGLONG> sleptMs{0};
    std::atomic<int> sleeps{0};       // the sleeps that held the writer
    std::atomic<int> otherSleeps{0};  // sleeps of other lengths than the pauses' 100 ms
    // Sleeps shorter than a pause (a wait for another writer's turn) return at once, uncounted
    // in `sleeps`; set before the writer starts.
    bool passShortSleeps = false;

private:
    HANDLE sleeping;
    HANDLE wakeOne;
    HANDLE wakeAll;
};

// The clock that SteppedTicks reads; set by WriterTest.
inline SteppedTimeService* steppedClock = nullptr;
// A stand-in for GetTickCount64: the milliseconds the writer has asked the stepped clock to sleep.
inline ULONGLONG WINAPI SteppedTicks() { return steppedClock == nullptr ? 0 : steppedClock->sleptMs.load(); }

// A logger built with logging switched on in the registry, writing into a scratch folder.
class LoggingOnTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SetDword("orvosvc_logging", 1);
        logger.reset(new UtilsLib::Logger());
        logger->SetLogFilePath(logPath);
    }

    void TearDown() override {
        logger.reset();  // stops the writer
        RegistryTest::TearDown();
    }

    ScratchFolder folder;
    std::string logPath = folder.File("test.log");
    std::unique_ptr<UtilsLib::Logger> logger;
};

// The same, with the time service replaced so that the test decides when the writer's pauses
// end.
class WriterTest : public LoggingOnTest {
protected:
    void SetUp() override {
        UtilsLib::TimeService.Install(clock.get());
        steppedClock = clock.get();
        LoggingOnTest::SetUp();
    }

    void TearDown() override {
        clock->WakeAll();
        LoggingOnTest::TearDown();  // the writer is stopped: nothing sleeps in the clock any more
        steppedClock = nullptr;
        UtilsLib::TimeService.Install(nullptr);
    }

    // Lets a writer held in a pause run `passes` passes more (each of three pauses), and holds it
    // in the same pause of the last.
    void RunPasses(int passes) {
        for (int pause = 0; pause < 3 * passes; ++pause) {
            clock->WakeOne();
            clock->AwaitSleep();
        }
    }

    // Stops the writer, letting every pause end at once.
    void StopWriter() {
        clock->WakeAll();
        logger->Stop();
    }

    std::unique_ptr<SteppedTimeService> clock = std::make_unique<SteppedTimeService>();
};

// Runs the writer from its start to its stop with the n-th allocation made off the test's thread
// failing; answers how many failed: 0 once the writer makes fewer than n.
inline int RunWriterFailingNthAllocation(UtilsLib::Logger& writer, int n) {
    AllocationFailure::Scope scope;
    AllocationFailure::FailNthAllocationOffThisThread(n);
    EXPECT_TRUE(writer.Start()) << "the writer did not start";
    writer.Stop();
    return AllocationFailure::FailedCount();
}
