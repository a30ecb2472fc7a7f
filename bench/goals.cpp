/*
 * Measures single calls and single writer steps against their yardsticks, then reports them as a
 * table and as verdicts. MeasureCallAndStepGoals fills one CallAndStepGoals step by step: filtered
 * calls, accepted calls, the writer, the truncation. Most of these go through RunPairs, whose
 * per-pair ratios are what the verdicts judge, while the medians of each side serve as
 * explanation. PrintTable and Verdicts take medians and so need the lists filled first.
 */
#include "bench/goals.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "bench/loggers.h"
#include "tests/support/logger_test_access.h"
#include "utilslib/runtime/unique_any.h"

namespace UtilsLib::Bench {
namespace {

const int kPairs = 15;  // alternating rounds per goal
const int kTruncationPairs = 5;
const int kAcceptedCalls = 100000;    // per round
const int kFilteredCalls = 10000000;  // per round
// Taken from LogFile, so the files built here follow the logger's own threshold and kept size if
// those change. Signed 64-bit, as file positions are.
const LONGLONG kThreshold = static_cast<LONGLONG>(LogFile::kTruncationThresholdBytes);
const DWORD kKept = LogFile::kKeptBytes;

Paired MeasureFiltered(Scratch& scratch) {
    // One logger per side serves all the rounds, unlike the accepted calls, which get a new one
    // each round. This one is neither given a path nor started.
    Logger logger;
    LoggerTestAccess::SetFilter(logger, true, 31, 7);
    SpdlogRunning spd(scratch.File("filtered_spdlog.log"), kDefaultQueueSlots);
    // Debug ranks below info in spdlog, so the debug() calls below are turned away.
    spd.logger->set_level(spdlog::level::info);
    // Level 8 is off on both sides.
    return RunPairs(
        kPairs, [&] { return MeanNanoseconds(kFilteredCalls, [&](int i) { logger.Log(1, 8, kMessage, i); }); },
        [&] { return MeanNanoseconds(kFilteredCalls, [&](int i) { spd.logger->debug(kSpdlogMessage, 1, 8, i); }); });
}

Latency AcceptedOursRound(Scratch& scratch) {
    OursRunning ours(scratch.File("accepted_ours.log"));
    const Latency latency = Summarise(TimeCalls(1, kAcceptedCalls, [&](int i) { ours.Log(i); }));
    // The latency is already computed here, so the time spent draining the queue is not part of
    // it.
    ours.Finish();
    return latency;
}

Latency AcceptedSpdlogRound(Scratch& scratch) {
    SpdlogRunning spd(scratch.File("accepted_spdlog.log"), kRoomyQueueSlots);
    return Summarise(TimeCalls(1, kAcceptedCalls, [&](int i) { spd.Log(i); }));
}

void MeasureAccepted(Scratch& scratch, CallAndStepGoals& goals) {
    AcceptedOursRound(scratch);  // each side warmed up once: memory faulted in, files made
    AcceptedSpdlogRound(scratch);
    // Keeps the round's whole Latency and gives RunPairs only its median. The means and p99s thus
    // come from the very same rounds, with no second measurement.
    auto round = [&](std::vector<Latency>& rounds, Latency (*run)(Scratch&)) {
        rounds.push_back(run(scratch));
        return rounds.back().median;
    };
    const Paired medians = RunPairs(
        kPairs, [&] { return round(goals.acceptedOurs, AcceptedOursRound); },
        [&] { return round(goals.acceptedSpdlog, AcceptedSpdlogRound); });
    goals.acceptedMedians = medians.ratios;
    // Both lists grow by one in each pair, so equal indexes mean the same pair whichever side went
    // first. Means of 80 ns and 100 ns give 0.8.
    for (size_t pair = 0; pair < goals.acceptedOurs.size(); ++pair) {
        goals.acceptedMeans.values.push_back(goals.acceptedOurs[pair].mean / goals.acceptedSpdlog[pair].mean);
    }
}

// Our truncation: the line that reaches 1 GiB opens the log, cuts it in place and is written.
double TruncationOursRound(Scratch& scratch) {
    const std::string path = scratch.File("truncated.log");
    // Leaves the file 100 bytes short of the threshold, so the 200-character record below must
    // cross it: at 1 GiB that is 1073741724 bytes before and past 1073741824 after. Building the
    // file is not timed.
    MakeSparseLog(path, kThreshold - 100);
    // Never started: the record is written by a direct call on this thread, so the clock covers
    // the whole step.
    Logger logger;
    logger.SetLogFilePath(path);
    const double start = Seconds();
    LoggerTestAccess::WriteRecord(logger, std::string(200, 'L'));
    return Seconds() - start;
}

// The least any durable copy of the newest 50 MiB does: one ReadFile, one WriteFile and a flush
// to the disk, through a buffer got as any single copy gets it, or one held already.
double TruncationRawRound(Scratch& scratch, char* heldBuffer) {
    const std::string source = scratch.File("raw_source.log");
    MakeSparseLog(source, kThreshold - 100);
    const std::string target = scratch.File("raw_target.log");
    const double start = Seconds();
    // Allocated after the clock starts, because a single copy would have to pay for its buffer
    // too. The memory is left uninitialised, so its pages are first touched by the read itself.
    std::unique_ptr<char[]> fresh(heldBuffer == nullptr ? new char[kKept] : nullptr);
    char* into = heldBuffer == nullptr ? fresh.get() : heldBuffer;
    const UniqueHandle in(CreateLikeTheLogger(source));
    LARGE_INTEGER position;
    // The start of the last kKept bytes, so it must use the same size as MakeSparseLog above. With
    // 1 GiB and 50 MiB: 1073741724 - 52428800 = 1021312924.
    position.QuadPart = kThreshold - 100 - kKept;
    ::SetFilePointerEx(in.Get(), position, nullptr, FILE_BEGIN);
    // Receives the number of bytes read, which is then the number to write.
    DWORD count = 0;
    ::ReadFile(in.Get(), into, kKept, &count, nullptr);
    const UniqueHandle out(CreateLikeTheLogger(target));
    ::WriteFile(out.Get(), into, count, &count, nullptr);
    // To the disk, as the cut makes sure of its copy before it shortens the file.
    ::FlushFileBuffers(out.Get());
    // Freeing the buffer belongs to the cost of a single copy and so falls before the clock is
    // read. With a held buffer this is null and nothing happens.
    fresh.reset();
    // Closing the two files is no part of either side's cost.
    return Seconds() - start;
}

void MeasureTruncation(Scratch& scratch, CallAndStepGoals& goals) {
    goals.truncation = RunPairs(
        kTruncationPairs, [&] { return TruncationOursRound(scratch); },
        [&] { return TruncationRawRound(scratch, nullptr); });
    std::unique_ptr<char[]> held(new char[kKept]);
    // Writing to the whole buffer brings its pages into memory beforehand, so the timed rounds
    // below do not pay for that.
    std::fill(held.get(), held.get() + kKept, 0);
    std::vector<double> heldTimes;
    // Run after the pairs and compared with nothing: the figure appears in the table but in no
    // verdict.
    for (int round = 0; round < kTruncationPairs; ++round) heldTimes.push_back(TruncationRawRound(scratch, held.get()));
    goals.truncationHeldSeconds = Median(heldTimes);
}

// Gives the number of pairs as text, not the range of the ratios.
std::string Spread(const Paired& paired) { return PairsText(paired.ratios.values.size()); }

}  // namespace

CallAndStepGoals MeasureCallAndStepGoals(Scratch& scratch) {
    CallAndStepGoals goals;
    goals.filtered = MeasureFiltered(scratch);
    MeasureAccepted(scratch, goals);
    goals.writer = MeasureWriter(scratch);
    MeasureTruncation(scratch, goals);
    return goals;
}

void CallAndStepGoals::PrintTable() const {
    // For the p99 row, which has no per-pair ratios and no goal.
    const double noRatio = std::numeric_limits<double>::quiet_NaN();
    PrintTableHeading("Goals: each side's median over the pairs, and the median of the pairs' ratios", "other");
    PrintPaired("filtered call, mean ns, vs spdlog", filtered, 1.0);
    // The first two numbers are medians over rounds of each round's median, the third is the
    // median of the pairs' ratios; dividing the first by the second need not give the third.
    PrintRow("accepted call, median ns, vs spdlog", MedianOf(acceptedOurs, &Latency::median),
             MedianOf(acceptedSpdlog, &Latency::median), acceptedMedians.Median());
    PrintRow("accepted call, mean ns, vs spdlog", MedianOf(acceptedOurs, &Latency::mean),
             MedianOf(acceptedSpdlog, &Latency::mean), acceptedMeans.Median());
    PrintRow("accepted call, p99 ns, vs spdlog", MedianOf(acceptedOurs, &Latency::p99),
             MedianOf(acceptedSpdlog, &Latency::p99), noRatio);
    PrintPaired("writer, records/s, vs the lines 64 KiB at a time", writer.buffered, 1.0);
    PrintPaired("writer's first pass, records/s, vs the same with its CreateFile", writer.firstPass, 1.0);
    PrintPaired("writer, records/s, vs one WriteFile per line", writer.perLine, 1.0);
    PrintOther("  the same line each time, from the cache", writer.oneLineRate);
    PrintPaired("truncation at 1 GiB, ms, vs raw 50 MiB copy", truncation, 1e3);
    // Scaled to milliseconds here, as PrintOther takes no factor.
    PrintOther("  raw copy into a buffer held already", truncationHeldSeconds * 1e3);
}

std::vector<Verdict> CallAndStepGoals::Verdicts() const {
    // Serves the medians' verdict as well, since both lists of ratios hold one value per pair.
    const std::string acceptedPairs = PairsText(acceptedMeans.values.size());
    // Costs have upper limits and the writer's rate a lower one: 85000 against 100000 records/s is
    // 0.85 and meets 0.8. The accepted mean is held to Below(1), where a ratio of exactly 1 is not
    // enough, while the accepted median may equal 1.
    return {
        {"accepted call, one producer: mean, ours/spdlog", acceptedMeans, acceptedPairs, Limit::Below(1),
         Format("medians: ours %.0f ns, spdlog %.0f ns", MedianOf(acceptedOurs, &Latency::mean),
                MedianOf(acceptedSpdlog, &Latency::mean))},
        {"accepted call, one producer: median, ours/spdlog", acceptedMedians, acceptedPairs, Limit::AtMost(1),
         Format("medians: ours %.0f ns, spdlog %.0f ns", MedianOf(acceptedOurs, &Latency::median),
                MedianOf(acceptedSpdlog, &Latency::median))},
        {"filtered call: mean, ours/spdlog", filtered.ratios, Spread(filtered), Limit::AtMost(1),
         Format("medians: ours %.1f ns, spdlog %.1f ns", Median(filtered.ours), Median(filtered.other))},
        {"writer: ours/the lines written 64 KiB at a time", writer.buffered.ratios, Spread(writer.buffered),
         Limit::AtLeast(0.8),
         Format("medians: ours %.0f, raw %.0f records/s", Median(writer.buffered.ours), Median(writer.buffered.other))},
        {"truncation: ours/raw 50 MiB read + write", truncation.ratios, Spread(truncation), Limit::AtMost(1.5),
         Format("medians: ours %.0f ms, raw %.0f ms", Median(truncation.ours) * 1e3, Median(truncation.other) * 1e3)},
    };
}

}  // namespace UtilsLib::Bench
