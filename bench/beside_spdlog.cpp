/*
 * Puts two loggers through whole jobs and turns the timings into table rows and verdicts.
 * MeasureBesideSpdlog hands RunPairs one round per side, first for the end-to-end rates at each
 * producer count, then for the bursts. A burst is a second run of this same executable: RunBurst
 * starts it with --burst, RunBurstChild does the logging there and prints five numbers, and
 * RunBurst reads them back through a pipe. PrintTable and Verdicts only read what was gathered, so
 * the measuring has to come first.
 */
#include "bench/beside_spdlog.h"

#include <psapi.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "bench/loggers.h"
#include "bench/timing.h"
#include "utilslib/runtime/unique_any.h"

namespace UtilsLib::Bench {
namespace {

const int kEndToEndPairs = 5;
const int kEndToEndRecords = 400000;  // split among the producers
const int kBurstPairs = 5;
const int kBurstRecords = 1000000;
const double kMiB = 1048576.0;

// Records per second that reach the file: producers log as fast as they can, and the clock stops
// once the last record is in the file.
template <typename Running>
double EndToEndRate(Running& running, int producers) {
    // Integer division drops a remainder, and the rate below counts each * producers so that it
    // stays true to what was logged: 8 producers log 50000 each, while 3 would log 133333 each and
    // count 399999.
    const int each = kEndToEndRecords / producers;
    const double start = Seconds();
    RunProducers(producers, [&](int) {
        for (int i = 0; i < each; ++i) running.Log(i);
    });
    running.Finish();
    return each * producers / (Seconds() - start);
}

// The logger is built before EndToEndRate starts its clock and destroyed after the rate is
// computed, so neither is timed.
double EndToEndOursRound(Scratch& scratch, int producers) {
    OursRunning ours(scratch.File("end_to_end_ours.log"));
    return EndToEndRate(ours, producers);
}

double EndToEndSpdlogRound(Scratch& scratch, int producers) {
    SpdlogRunning spd(scratch.File("end_to_end_spdlog.log"), kDefaultQueueSlots);
    return EndToEndRate(spd, producers);
}

PROCESS_MEMORY_COUNTERS MemoryCounters() {
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof(memory);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof(memory));
    return memory;
}

// A million records from this thread as fast as it can log them, until the last is in the file.
template <typename Running>
void Burst(Running& running, BurstFigures& figures) {
    // Both memory queries stand outside the timed stretch: this one before the clock starts, the
    // other after the seconds are taken.
    figures.workingSetBefore = static_cast<double>(MemoryCounters().WorkingSetSize);
    const double start = Seconds();
    for (int i = 0; i < kBurstRecords; ++i) running.Log(i);
    running.Finish();
    figures.seconds = Seconds() - start;
    // The system keeps this peak over the process's whole life, so anything larger that happened
    // before the burst would show here too.
    figures.peakWorkingSet = static_cast<double>(MemoryCounters().PeakWorkingSetSize);
}

// Runs one burst in a child process of this program and reads what it reports.
BurstFigures RunBurst(const std::string& side, const std::string& folder) {
    char self[MAX_PATH];
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    // The quotes keep a path with spaces in one argument, so the child sees --burst, the side and
    // the folder as three arguments after its own name.
    std::string commandLine = "\"" + std::string(self) + "\" --burst " + side + " \"" + folder + "\"";
    // TRUE makes both ends of the pipe inheritable; the read end is taken back below, as only the
    // write end is meant for the child.
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE rawRead = nullptr;
    HANDLE rawWrite = nullptr;
    ::CreatePipe(&rawRead, &rawWrite, &inheritable, 0);
    const UniqueHandle readEnd(rawRead);
    // Not const like the read end, because it has to be closed early, before the reading starts.
    UniqueHandle writeEnd(rawWrite);
    ::SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd.Get();
    // Error text goes down the same pipe, so whatever the child says ends up in the exception's
    // message below.
    startup.hStdError = writeEnd.Get();
    PROCESS_INFORMATION process = {};
    // Inheriting handles must be on (the TRUE) for the child to use the pipe. The command line is
    // passed as a writable buffer, which this call's signature asks for.
    const BOOL started = ::CreateProcessA(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                          &process);
    // Only the child holds the write end now, so the reads below end when it does.
    writeEnd.Reset();
    // Checked before the process's handles are wrapped, since they are only filled in when the
    // start succeeds.
    if (!started) throw std::runtime_error("the burst's child process did not start");
    const UniqueHandle child(process.hProcess);
    const UniqueHandle childThread(process.hThread);

    // The pipe is emptied before the wait: a child blocked on a full pipe would never exit, and a
    // parent already waiting for it would never read.
    std::string output;
    char chunk[256];
    DWORD read = 0;
    while (::ReadFile(readEnd.Get(), chunk, sizeof(chunk), &read, nullptr) && read > 0) output.append(chunk, read);
    ::WaitForSingleObject(child.Get(), INFINITE);

    BurstFigures figures;
    // The fields must match RunBurstChild's printf in number and order. Text such as "no such
    // side" parses as 0 fields and empty output as EOF, so both fail the test for 5.
    const int parsed = std::sscanf(output.c_str(), "%lf %lf %lf %lf %lf", &figures.seconds, &figures.workingSetBefore,
                                   &figures.peakWorkingSet, &figures.fileBytes, &figures.lines);
    // Comparing doubles for equality is exact here, as whole numbers of this size have no rounding
    // in a double.
    if (parsed != 5 || figures.lines != kBurstRecords) {
        throw std::runtime_error("the " + side + " burst did not put its " + std::to_string(kBurstRecords) +
                                 " lines into its file; its child said: " + output);
    }
    return figures;
}

std::string ProducersText(int producers) {
    return std::to_string(producers) + (producers == 1 ? " producer" : " producers");
}

}  // namespace

int RunBurstChild(const std::string& side, const std::string& folder) {
    Scratch scratch(folder);
    const std::string path = scratch.File("burst_" + side + ".log");
    BurstFigures figures;
    // Each logger lives only inside its branch, so it is gone before CountLines goes through the
    // file; the figures outlive it.
    if (side == "ours") {
        OursRunning ours(path);
        Burst(ours, figures);
    } else if (side == "spdlog") {
        SpdlogRunning spd(path, kDefaultQueueSlots);
        Burst(spd, figures);
    } else {
        std::printf("no such side: %s\n", side.c_str());
        return 2;
    }
    ULONGLONG size = 0;
    ULONGLONG lines = 0;
    // Counted after Burst has taken its figures, so the memory and time this needs cannot show in
    // them.
    CountLines(path, size, lines);
    std::printf("%.6f %.0f %.0f %.0f %.0f\n", figures.seconds, figures.workingSetBefore, figures.peakWorkingSet,
                static_cast<double>(size), static_cast<double>(lines));
    return 0;
}

BesideSpdlog MeasureBesideSpdlog(Scratch& scratch) {
    BesideSpdlog beside;
    for (int producers : {1, 2, 4, 8}) {
        // The two lists grow together: endToEnd[i] belongs to producerCounts[i], and both
        // PrintTable and Verdicts index them with one counter.
        beside.producerCounts.push_back(producers);
        beside.endToEnd.push_back(RunPairs(
            kEndToEndPairs, [&] { return EndToEndOursRound(scratch, producers); },
            [&] { return EndToEndSpdlogRound(scratch, producers); }));
    }

    // RunPairs takes one number per round, so the seconds are returned and the full figures are
    // kept on the side. A burst that fails throws out of RunBurst and ends the whole measurement.
    auto burst = [&](std::vector<BurstFigures>& bursts, const char* side) {
        bursts.push_back(RunBurst(side, scratch.Path()));
        return bursts.back().seconds;
    };
    beside.burstSeconds = RunPairs(
        kBurstPairs, [&] { return burst(beside.burstOurs, "ours"); },
        [&] { return burst(beside.burstSpdlog, "spdlog"); });
    for (const BurstFigures& ours : beside.burstOurs) {
        // Both numbers come from the same child: a growth of 63 MiB for 60 MiB of records gives
        // 1.05, within the 1.1 that Verdicts allows.
        beside.burstHolds.values.push_back(ours.PeakGrowth() / ours.RecordBytes());
    }
    return beside;
}

void BesideSpdlog::PrintTable() const {
    PrintTableHeading(
        "End to end beside spdlog (async, basic file sink, its default 8192-slot queue), medians over the pairs",
        "spdlog");
    for (size_t count = 0; count < producerCounts.size(); ++count) {
        PrintPaired("records/s into the file, " + ProducersText(producerCounts[count]), endToEnd[count], 1.0);
    }
    // The factor turns seconds into milliseconds: 0.25 is shown as 250.
    PrintPaired("burst of 1 000 000, first call to last line, ms", burstSeconds, 1e3);
    const double peakOurs = MedianOf(burstOurs, &BurstFigures::peakWorkingSet) / kMiB;
    const double peakSpdlog = MedianOf(burstSpdlog, &BurstFigures::peakWorkingSet) / kMiB;
    // This ratio is the quotient of the two medians, not the median of the pairs' ratios as in the
    // paired rows. With peaks of 2, 4, 9 against 1, 4, 3 it is 4 / 3 = 1.33, where the pairs'
    // ratios 2, 1, 3 would have the median 2.
    PrintRow("burst, peak working set of the process, MiB", peakOurs, peakSpdlog, peakOurs / peakSpdlog);
    const double growthOurs = MedianOf(burstOurs, &BurstFigures::PeakGrowth) / kMiB;
    const double growthSpdlog = MedianOf(burstSpdlog, &BurstFigures::PeakGrowth) / kMiB;
    // spdlog's bounded queue barely grows: a ratio of the two would say nothing.
    PrintRow("burst, peak over the working set before it, MiB", growthOurs, growthSpdlog,
             std::numeric_limits<double>::quiet_NaN());
    PrintOurs("burst, the records' bytes (lines without \\r\\n), MiB",
              MedianOf(burstOurs, &BurstFigures::RecordBytes) / kMiB);
}

std::vector<Verdict> BesideSpdlog::Verdicts() const {
    std::vector<Verdict> verdicts;
    for (size_t count = 0; count < producerCounts.size(); ++count) {
        const Paired& rates = endToEnd[count];
        // A rate is better when higher, so the limit is a lower bound: 900000 against 300000
        // records/s gives exactly 3. The time and memory limits below are upper bounds.
        verdicts.push_back({"end to end, " + ProducersText(producerCounts[count]) + ": records/s, ours/spdlog",
                            rates.ratios, PairsText(rates.ratios.values.size()), Limit::AtLeast(3),
                            Format("medians: ours %.0f, spdlog %.0f records/s", Median(rates.ours),
                                   Median(rates.other))});
    }
    verdicts.push_back({"burst of 1 000 000: time, ours/spdlog", burstSeconds.ratios,
                        PairsText(burstSeconds.ratios.values.size()), Limit::AtMost(0.5),
                        Format("medians: ours %.0f ms, spdlog %.0f ms", Median(burstSeconds.ours) * 1e3,
                               Median(burstSeconds.other) * 1e3)});
    // Counted in bursts rather than pairs, because this ratio has no spdlog side.
    verdicts.push_back({"burst: peak working set's growth/the records' bytes", burstHolds,
                        std::to_string(burstHolds.values.size()) + " bursts", Limit::AtMost(1.1),
                        Format("medians: growth %.1f MiB, records %.1f MiB",
                               MedianOf(burstOurs, &BurstFigures::PeakGrowth) / kMiB,
                               MedianOf(burstOurs, &BurstFigures::RecordBytes) / kMiB)});
    return verdicts;
}

}  // namespace UtilsLib::Bench
