#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "bench/pairs.h"
#include "bench/surroundings.h"

namespace UtilsLib::Bench {

// Our logger and spdlog's async logger (basic file sink, its default 8192-slot queue, the same
// record text) doing a user's whole job, each side stopped or flushed before its clock stops:
// records per second that reach the file from 1, 2, 4 and 8 producers, and a burst of a million
// records from one producer. A burst runs in a child process of its own, so that the peak working
// set the child reports is the burst's own (a peak cannot be reset, and trimming the working set
// moves no peak); the child measures its working set after its logger is built and before the
// first record, so the growth from there to the peak is what the burst holds.

// What one burst's child reports.
struct BurstFigures {
    double seconds = 0;           // first call to last line in the file
    double workingSetBefore = 0;  // bytes, the logger built and its writer started
    double peakWorkingSet = 0;    // bytes, the process's peak once the burst is written
    double fileBytes = 0;
    double lines = 0;

    double PeakGrowth() const { return peakWorkingSet - workingSetBefore; }
    // The records' own bytes: the file without each line's "\r\n".
    double RecordBytes() const { return fileBytes - 2 * lines; }
};

struct BesideSpdlog {
    std::vector<int> producerCounts;  // of the end-to-end runs
    std::vector<Paired> endToEnd;     // records/s into the file, one per producer count
    Paired burstSeconds;
    std::vector<BurstFigures> burstOurs;  // one per pair, in the pairs' order
    std::vector<BurstFigures> burstSpdlog;
    Ratios burstHolds;  // per burst of ours: the peak's growth / the records' bytes

    // Each side's median over the pairs, and the median of the pairs' ratios.
    void PrintTable() const;
    std::vector<Verdict> Verdicts() const;
};

// Thread safety: the main thread only, with logging switched on.
BesideSpdlog MeasureBesideSpdlog(Scratch& scratch);

// The child's side of a burst: `side` is "ours" or "spdlog", its file goes into `folder`; prints
// its BurstFigures on one line and answers the process's exit code.
int RunBurstChild(const std::string& side, const std::string& folder);

}  // namespace UtilsLib::Bench
