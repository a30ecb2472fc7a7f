#include "utilslib/runtime/time_service.h"

#include <gtest/gtest.h>

#include <ctime>

using UtilsLib::TimeService;

namespace {

TEST(TimeServiceTest, ExistsBeforeTheTestsRunAndIsHeldOnlyByItsHandle) {
    // Made by a static initialiser, not on first use; the exit-time release of the handle is
    // therefore the release of the instance.
    ASSERT_NE(nullptr, TimeService);
    EXPECT_EQ(1, TimeService.use_count());
    EXPECT_NE(nullptr, dynamic_cast<UtilsLib::TimeServiceImpl*>(TimeService.get()));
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
