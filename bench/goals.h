#pragma once

#include <vector>

#include "bench/pairs.h"
#include "bench/surroundings.h"
#include "bench/timing.h"
#include "bench/writer_goal.h"

namespace UtilsLib::Bench {

// The goals of one call and of one step of the writer: the filtered and the accepted call beside
// spdlog's, the writer beside the raw file calls, the truncation beside one read and write of the
// newest 50 MiB.
struct CallAndStepGoals {
    Paired filtered;  // mean ns of a call turned away by the filter
    std::vector<Latency> acceptedOurs;
    std::vector<Latency> acceptedSpdlog;
    Ratios acceptedMedians;  // per pair, ours / spdlog's median accepted call
    Ratios acceptedMeans;    // per pair, ours / spdlog's mean accepted call
    WriterGoal writer;
    Paired truncation;                 // seconds of the cut at 1 GiB, ours / one read and write
    double truncationHeldSeconds = 0;  // the raw read and write through a buffer held already

    // Each side's median over the pairs, and the median of the pairs' ratios.
    void PrintTable() const;
    std::vector<Verdict> Verdicts() const;
};

// Thread safety: the main thread only, with logging switched on.
CallAndStepGoals MeasureCallAndStepGoals(Scratch& scratch);

}  // namespace UtilsLib::Bench
