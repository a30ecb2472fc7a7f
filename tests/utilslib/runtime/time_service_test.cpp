#include "utilslib/runtime/time_service.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>

using UtilsLib::TimeService;

namespace {

TEST(TimeServiceTest, ServesTheSystemsOwnUntilAStandInIsInstalled) {
    UtilsLib::ITimeServiceImpl& own = *TimeService;
    EXPECT_NE(nullptr, dynamic_cast<UtilsLib::TimeServiceImpl*>(&own));
    EXPECT_EQ(&own, TimeService.operator->()) << "one system service, built once";

    // A stand-in that only counts: no sleep of it may reach the system.
    struct CountingTimeService final : UtilsLib::ITimeServiceImpl {
        void Sleep(DWORD milliseconds) override { slept += milliseconds; }
        DWORD SleepEx(DWORD, bool) override { return 0; }
        std::int64_t Now() override { return 42; }
        DWORD slept = 0;
    } standIn;
    TimeService.Install(&standIn);
    TimeService->Sleep(60000);
    EXPECT_EQ(60000u, standIn.slept);
    EXPECT_EQ(42, TimeService->Now());

    TimeService.Install(nullptr);
    EXPECT_EQ(&own, &*TimeService) << "the system's own is back";
}

TEST(TimeServiceTest, SleepOfZeroReturns) { TimeService->Sleep(0); }

int apcCalls = 0;
void CALLBACK CountApc(ULONG_PTR) { ++apcCalls; }

TEST(TimeServiceTest, SleepExPassesTheAlertableFlagAndReturnsTheSystemsAnswer) {
    ASSERT_TRUE(::QueueUserAPC(&CountApc, ::GetCurrentThread(), 0));

    // Not alertable: the queued call waits, and the sleep reports an ordinary end.
    EXPECT_EQ(0u, TimeService->SleepEx(0, false));
    EXPECT_EQ(0, apcCalls);

    // Alertable: the queued call runs and ends the sleep early.
    EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), TimeService->SleepEx(0, true));
    EXPECT_EQ(1, apcCalls);
}

TEST(TimeServiceTest, NowIsTheCalendarTime) {
    const __time64_t before = _time64(nullptr);
    const std::int64_t now = TimeService->Now();
    const __time64_t after = _time64(nullptr);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
