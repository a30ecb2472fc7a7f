/*
 * Prints two tables of information: the cost of a logging call as messages get longer and
 * producers more numerous, and the cost of a settings refresh and of two clock calls.
 * PrintCostGrowth passes a pair of lambdas per row to GrowthRow, which times them against a new
 * logger of each kind and prints the result at once. Nothing is returned or stored, so no verdict
 * depends on these figures.
 */
#include "bench/cost_growth.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/loggers.h"
#include "bench/timing.h"
#include "utilslib/settings/live_reg_settings.h"

namespace UtilsLib::Bench {
namespace {

const int kGrowthCalls = 50000;  // per round, split among the producers
const int kRefreshRuns = 50;
const int kClockCalls = 1000000;

// The column widths repeat those of the heading in PrintCostGrowth; change both together.
void PrintGrowthRow(const std::string& what, const Latency& ours, const Latency& spd) {
    std::printf("  %-52s %14.0f %14.0f   %14.0f %14.0f\n", what.c_str(), ours.median, ours.p99, spd.median, spd.p99);
}

// One round of each side: `ours` and `spd` are called with the running logger and the call's index.
template <typename OursCall, typename SpdlogCall>
void GrowthRow(Scratch& scratch, const std::string& what, int producers, OursCall ours, SpdlogCall spd) {
    // Declared outside the blocks so that the results outlive the loggers. Each block ends its
    // logger's life before the next step, so the first is not still at work while the second is
    // timed.
    Latency oursLatency;
    Latency spdlogLatency;
    {
        OursRunning running(scratch.File("growth_ours.log"));
        oursLatency = Summarise(TimeCalls(producers, kGrowthCalls, [&](int i) { ours(running, i); }));
        // Called after the latencies are summarised, so emptying the queue adds nothing to them.
        running.Finish();
    }
    {
        SpdlogRunning running(scratch.File("growth_spdlog.log"), kRoomyQueueSlots);
        spdlogLatency = Summarise(TimeCalls(producers, kGrowthCalls, [&](int i) { spd(running, i); }));
    }
    PrintGrowthRow(what, oursLatency, spdlogLatency);
}

}  // namespace

void PrintCostGrowth(Scratch& scratch) {
    std::printf("\nHow an accepted call's cost grows (ns), one round each\n");
    std::printf("  %-52s %14s %14s   %14s %14s\n", "", "ours median", "ours p99", "spdlog median", "spdlog p99");
    for (size_t length : {size_t{16}, size_t{256}, size_t{4000}}) {
        // The lambdas hold this by reference; that is enough, as GrowthRow is done with both
        // loggers before it returns.
        const std::string text(length, 'm');
        GrowthRow(
            scratch, "message of " + std::to_string(length) + " characters", 1,
            [&](OursRunning& running, int) { running.logger.Log(1, 4, "%s", text.c_str()); },
            [&](SpdlogRunning& running, int) { running.logger->info("({}:{}), {}", 1, 4, text); });
    }
    for (int producers : {1, 2, 4, 8}) {
        // The total stays at 50000 calls whatever the producers: 8 of them make 6250 each.
        GrowthRow(
            scratch, std::to_string(producers) + " producer(s)", producers,
            [](OursRunning& running, int i) { running.Log(i); }, [](SpdlogRunning& running, int i) { running.Log(i); });
    }
}

void PrintOtherFigures() {
    std::vector<double> refreshes;
    for (int run = 0; run < kRefreshRuns; ++run) {
        const double start = Seconds();
        LiveRegSettings::Instance()->Refresh();
        // Each refresh is kept on its own so that the median can be taken, which a few slow runs
        // hardly move.
        refreshes.push_back(Seconds() - start);
    }
    SYSTEMTIME localTime;
    FILETIME preciseTime;
    const double getLocalTime = MeanNanoseconds(kClockCalls, [&](int) { ::GetLocalTime(&localTime); });
    const double getPreciseTime = MeanNanoseconds(kClockCalls,
                                                  [&](int) { ::GetSystemTimePreciseAsFileTime(&preciseTime); });

    std::printf("\nOther figures\n");
    // Seconds to microseconds: a median of 0.00002 prints as 20.0.
    std::printf("  %-52s %14.1f\n", "settings refresh, 13 values, us", Median(refreshes) * 1e6);
    std::printf("  %-52s %14.1f\n", "GetLocalTime, ns per call", getLocalTime);
    std::printf("  %-52s %14.1f\n", "GetSystemTimePreciseAsFileTime, ns per call", getPreciseTime);
}

}  // namespace UtilsLib::Bench
