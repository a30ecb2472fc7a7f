// The logger measured beside spdlog's async logger and beside the raw file calls, in one run:
// tables of figures, then one verdict line per goal (see bench/pairs.h for how a verdict is
// reached).
//
//   logger_bench                          the whole run
//   logger_bench --burst ours|spdlog F    one burst into folder F, in a process of its own; prints
//                                         its seconds, working set before, peak working set, file
//                                         bytes and lines

#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/beside_spdlog.h"
#include "bench/cost_growth.h"
#include "bench/goals.h"
#include "bench/pairs.h"
#include "bench/surroundings.h"
#include "bench/timing.h"

using namespace UtilsLib::Bench;

namespace {

int RunBenchmark() {
    CalibrateTicks();
    const LoggingSwitchedOn logging;
    Scratch scratch;
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    std::printf("machine: %lu logical processors; every goal from alternating pairs of rounds\n",
                static_cast<unsigned long>(system.dwNumberOfProcessors));

    const CallAndStepGoals callAndStep = MeasureCallAndStepGoals(scratch);
    callAndStep.PrintTable();
    const BesideSpdlog beside = MeasureBesideSpdlog(scratch);
    beside.PrintTable();
    PrintCostGrowth(scratch);
    PrintOtherFigures();

    std::printf("\n");
    for (const Verdict& verdict : callAndStep.Verdicts()) PrintVerdict(verdict);
    for (const Verdict& verdict : beside.Verdicts()) PrintVerdict(verdict);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--burst") return RunBurstChild(argv[2], argv[3]);
        return RunBenchmark();
    } catch (const std::exception& error) {
        // A side that measured nothing gives no verdict: say so rather than print figures.
        std::fflush(stdout);
        std::fprintf(stderr, "logger_bench: %s\n", error.what());
        return 1;
    }
}
