// The logger measured beside spdlog's async logger and beside the raw file calls, in one run.
//
// Every goal is the ratio of two measurements taken in alternating rounds (ours, then the
// other, kPairs times in this one process): the verdict is the median of the per-pair ratios,
// printed with their spread, so that a slow spell of the shared machine falls on both sides of a
// pair and moves no verdict. The other tables are information: records per second that reach
// the file, a burst of a million records (each side in a process of its own, for a clean peak
// working set), and how an accepted call's cost grows with the message and the producers.
//
// Per-call times come from the time-stamp counter around each call (calibrated against the
// performance counter); rates and one-off steps from the performance counter.
//
//   logger_bench                          the whole run
//   logger_bench --burst ours|spdlog F    one burst into folder F; prints seconds and peak bytes

#include <windows.h>
#include <intrin.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "tests/support/logger_test_access.h"
#include "utilslib/logging/logger.h"
#include "utilslib/runtime/time_service.h"
#include "utilslib/settings/live_reg_settings.h"

using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

const int kPairs = 15;                 // alternating rounds per goal
const int kWriterPairs = 61;           // file writes vary most from round to round
const int kTruncationPairs = 5;
const int kAcceptedCalls = 100000;     // per round
const int kFilteredCalls = 10000000;
const int kWriterRecords = 25000;
const int kEndToEndRecords = 400000;   // split among the producers
const int kBurstRecords = 1000000;
const int kBurstRounds = 3;
const int kGrowthCalls = 50000;
const int kRefreshRuns = 50;
const LONGLONG kThreshold = 1073741824;
const DWORD kKept = 52428800;
const char kMessage[] = "GrantDirectoryAccessToLocalSystem Failed with error code %d";
const char kSpdlogMessage[] = "({}:{}), GrantDirectoryAccessToLocalSystem Failed with error code {}";

// ---- clocks and statistics ----

double nanosecondsPerTick = 1.0;

double Seconds() {
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void CalibrateTicks() {
    const double startSeconds = Seconds();
    const std::uint64_t startTicks = __rdtsc();
    ::Sleep(200);
    const double elapsed = Seconds() - startSeconds;
    nanosecondsPerTick = elapsed * 1e9 / static_cast<double>(__rdtsc() - startTicks);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Latency {
    double median = 0;
    double p99 = 0;
    double mean = 0;
};

Latency Summarise(std::vector<std::uint64_t> ticks) {
    std::sort(ticks.begin(), ticks.end());
    double sum = 0;
    for (std::uint64_t t : ticks) sum += static_cast<double>(t);
    Latency latency;
    latency.median = static_cast<double>(ticks[ticks.size() / 2]) * nanosecondsPerTick;
    latency.p99 = static_cast<double>(ticks[ticks.size() * 99 / 100]) * nanosecondsPerTick;
    latency.mean = sum / static_cast<double>(ticks.size()) * nanosecondsPerTick;
    return latency;
}

// The ratios of the pairs of one goal: their median decides, the spread shows how steady it is.
struct Ratios {
    std::vector<double> values;
    double Median() const { return ::Median(values); }
    double Lowest() const { return *std::min_element(values.begin(), values.end()); }
    double Highest() const { return *std::max_element(values.begin(), values.end()); }
};

// Measures `pairs` pairs of rounds, ours and the other's, taking turns at going first, so that
// neither side always runs in the other's wake; answers each side's values and the ratios.
struct Paired {
    std::vector<double> ours;
    std::vector<double> other;
    Ratios ratios;
};
Paired RunPairs(int pairs, const std::function<double()>& oursRound, const std::function<double()>& otherRound) {
    Paired paired;
    for (int pair = 0; pair < pairs; ++pair) {
        double ours = 0;
        double other = 0;
        if (pair % 2 == 0) {
            ours = oursRound();
            other = otherRound();
        } else {
            other = otherRound();
            ours = oursRound();
        }
        paired.ours.push_back(ours);
        paired.other.push_back(other);
        paired.ratios.values.push_back(ours / other);
    }
    return paired;
}

// Runs producer(t) on `threads` threads released together; answers the seconds from the release
// until the last one is done.
double RunProducers(int threads, const std::function<void(int)>& producer) {
    HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ++ready;
            ::WaitForSingleObject(go, INFINITE);
            producer(t);
        });
    }
    while (ready < threads) ::Sleep(0);
    const double start = Seconds();
    ::SetEvent(go);
    for (std::thread& worker : workers) worker.join();
    const double elapsed = Seconds() - start;
    ::CloseHandle(go);
    return elapsed;
}

// Times each call of log(i), `calls` calls split among `threads` threads; all times in one list.
std::vector<std::uint64_t> TimeCalls(int threads, int calls, const std::function<void(int)>& log) {
    const int each = calls / threads;
    std::vector<std::vector<std::uint64_t>> perThread(static_cast<size_t>(threads),
                                                      std::vector<std::uint64_t>(static_cast<size_t>(each)));
    RunProducers(threads, [&](int t) {
        std::vector<std::uint64_t>& ticks = perThread[static_cast<size_t>(t)];
        for (int i = 0; i < each; ++i) {
            const std::uint64_t start = __rdtsc();
            log(i);
            ticks[static_cast<size_t>(i)] = __rdtsc() - start;
        }
    });
    std::vector<std::uint64_t> all;
    for (const auto& ticks : perThread) all.insert(all.end(), ticks.begin(), ticks.end());
    return all;
}

// Mean nanoseconds of a call that does nothing but be turned away.
double TimeFiltered(const std::function<void(int)>& log) {
    const std::uint64_t start = __rdtsc();
    for (int i = 0; i < kFilteredCalls; ++i) log(i);
    return static_cast<double>(__rdtsc() - start) * nanosecondsPerTick / kFilteredCalls;
}

// ---- surroundings ----

// A folder for the run's files; every file is removed when the next round asks for its name
// and at the end.
class Scratch {
public:
    explicit Scratch(const std::string& folder = std::string()) : owned(folder.empty()) {
        if (owned) {
            char temp[MAX_PATH];
            ::GetTempPathA(MAX_PATH, temp);
            path = std::string(temp) + "logger_bench_" + std::to_string(::GetCurrentProcessId());
            ::CreateDirectoryA(path.c_str(), nullptr);
        } else {
            path = folder;
        }
    }
    ~Scratch() {
        for (const std::string& file : files) ::DeleteFileA(file.c_str());
        if (owned) ::RemoveDirectoryA(path.c_str());
    }
    const std::string& Path() const { return path; }
    std::string File(const std::string& name) {
        files.push_back(path + "\\" + name);
        ::DeleteFileA(files.back().c_str());
        return files.back();
    }

private:
    bool owned;
    std::string path;
    std::vector<std::string> files;
};

// Logging switched on in the registry for the run, and put back as it was afterwards.
class LoggingSwitchedOn {
public:
    LoggingSwitchedOn() {
        ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tavrin\\Ostrel", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr);
        DWORD size = sizeof(previous);
        hadValue = ::RegQueryValueExA(key, "orvosvc_logging", nullptr, &previousType,
                                      reinterpret_cast<BYTE*>(&previous), &size) == ERROR_SUCCESS;
        previousSize = size;
        const DWORD on = 1;
        ::RegSetValueExA(key, "orvosvc_logging", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on));
        UtilsLib::LiveRegSettings::Instance()->Refresh();
    }
    ~LoggingSwitchedOn() {
        if (hadValue) {
            ::RegSetValueExA(key, "orvosvc_logging", 0, previousType, reinterpret_cast<const BYTE*>(&previous),
                             previousSize);
        } else {
            ::RegDeleteValueA(key, "orvosvc_logging");
        }
        ::RegCloseKey(key);
    }

private:
    HKEY key = nullptr;
    bool hadValue = false;
    DWORD previousType = 0;
    DWORD previous = 0;
    DWORD previousSize = 0;
};

// Stands in for the time service during a writer round: holds the writer in its first pause
// while the round queues its records, lets the rest of that pause go at once, and notes when the
// next pass starts and when it ends (the writer's next pause). Thread start-up stays outside.
class PassWatch final : public UtilsLib::ITimeServiceImpl {
public:
    PassWatch()
        : waiting(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          gate(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          passDone(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~PassWatch() override {
        ::CloseHandle(waiting);
        ::CloseHandle(gate);
        ::CloseHandle(passDone);
    }
    void Sleep(DWORD) override {
        const int sleep = ++sleeps;
        if (sleep == 1) {
            ::SetEvent(waiting);
            ::WaitForSingleObject(gate, INFINITE);
        }
        if (sleep == kSleepsPerPause) passStart = Seconds();
        if (sleep == kSleepsPerPause + 1) {
            passEnd = Seconds();
            ::SetEvent(passDone);
        }
    }
    DWORD SleepEx(DWORD, bool) override { return 0; }
    std::int64_t Now() override { return 0; }

    static const int kSleepsPerPause = 3;
    HANDLE waiting;
    HANDLE gate;
    HANDLE passDone;
    std::atomic<int> sleeps{0};
    double passStart = 0;
    double passEnd = 0;
};

HANDLE CreateLikeTheLogger(const std::string& path) {
    return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

void MakeSparseLog(const std::string& path, LONGLONG size) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string tail(1 << 20, 'x');
    LARGE_INTEGER position;
    position.QuadPart = size - static_cast<LONGLONG>(tail.size());
    ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    DWORD written = 0;
    ::WriteFile(file, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr);
    ::CloseHandle(file);
}

// ---- the two loggers, as a user sets them up ----

// Ours, writing to its file from its writer thread.
struct OursRunning {
    explicit OursRunning(const std::string& path) {
        logger.SetLogFilePath(path);
        logger.Start();
    }
    void Log(int i) { logger.Log(1, 4, kMessage, i); }
    void Finish() { logger.Stop(); }  // every record is in the file once this returns
    Logger logger;
};

// spdlog's async logger with a basic file sink; the same line: time, thread id, (category:level),
// message.
struct SpdlogRunning {
    SpdlogRunning(const std::string& path, size_t queueSlots)
        : pool(std::make_shared<spdlog::details::thread_pool>(queueSlots, 1)) {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
        logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
        logger->set_pattern("%d/%m/%Y %H:%M:%S.%e, tid: %t, %v");
    }
    ~SpdlogRunning() { Finish(); }
    void Log(int i) { logger->info(kSpdlogMessage, 1, 4, i); }
    // Drains the queue into the file, flushes and joins the worker.
    void Finish() {
        logger.reset();
        pool.reset();
    }
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;
};

// Queue slots for spdlog when a round must not block on a full queue: room for every call.
const size_t kRoomyQueue = static_cast<size_t>(kAcceptedCalls) * 2;
// spdlog's own default.
const size_t kDefaultQueue = 8192;

// ---- the goals, in pairs ----

struct AcceptedPairs {
    Ratios medianRatios;
    Ratios meanRatios;
    std::vector<Latency> ours;
    std::vector<Latency> spd;
};

Latency AcceptedOursRound(Scratch& scratch) {
    OursRunning ours(scratch.File("accepted_ours.log"));
    const Latency latency = Summarise(TimeCalls(1, kAcceptedCalls, [&](int i) { ours.Log(i); }));
    ours.Finish();
    return latency;
}

Latency AcceptedSpdlogRound(Scratch& scratch) {
    SpdlogRunning spd(scratch.File("accepted_spdlog.log"), kRoomyQueue);
    return Summarise(TimeCalls(1, kAcceptedCalls, [&](int i) { spd.Log(i); }));
}

AcceptedPairs MeasureAccepted(Scratch& scratch) {
    AcceptedOursRound(scratch);  // each side warmed up once: memory faulted in, files made
    AcceptedSpdlogRound(scratch);
    AcceptedPairs pairs;
    for (int pair = 0; pair < kPairs; ++pair) {
        Latency ours;
        Latency spd;
        if (pair % 2 == 0) {
            ours = AcceptedOursRound(scratch);
            spd = AcceptedSpdlogRound(scratch);
        } else {
            spd = AcceptedSpdlogRound(scratch);
            ours = AcceptedOursRound(scratch);
        }
        pairs.ours.push_back(ours);
        pairs.spd.push_back(spd);
        pairs.medianRatios.values.push_back(ours.median / spd.median);
        pairs.meanRatios.values.push_back(ours.mean / spd.mean);
    }
    return pairs;
}

Paired MeasureFiltered(Scratch& scratch) {
    Logger logger;
    LoggerTestAccess::SetFilter(logger, true, 31, 7);
    SpdlogRunning spd(scratch.File("filtered_spdlog.log"), kDefaultQueue);
    spd.logger->set_level(spdlog::level::info);
    return RunPairs(
        kPairs, [&] { return TimeFiltered([&](int i) { logger.Log(1, 8, kMessage, i); }); },  // level 8 is off
        [&] { return TimeFiltered([&](int i) { spd.logger->debug(kSpdlogMessage, 1, 8, i); }); });
}

// Records per second of one writer pass over a full queue: the switches loaded, the queue
// taken, the file opened, every record written. `lines` receives the records as lines.
double WriterOursRound(Scratch& scratch, std::vector<std::string>& lines) {
    auto watch = std::make_unique<PassWatch>();
    UtilsLib::TimeService.Install(watch.get());
    double rate = 0;
    {
        Logger logger;
        logger.SetLogFilePath(scratch.File("writer_ours.log"));
        logger.Start();
        ::WaitForSingleObject(watch->waiting, INFINITE);
        for (int i = 0; i < kWriterRecords; ++i) logger.Log(1, 4, kMessage, i);
        if (lines.empty()) {
            for (const std::string& record : LoggerTestAccess::Records(logger)) lines.push_back(record + "\r\n");
        }
        ::SetEvent(watch->gate);
        ::WaitForSingleObject(watch->passDone, INFINITE);
        rate = kWriterRecords / (watch->passEnd - watch->passStart);
        logger.Stop();
    }
    UtilsLib::TimeService.Install(nullptr);  // the writer is stopped: nothing sleeps in the watch
    return rate;
}

// Records per second of the least a writer of these lines does: open the file, then one
// WriteFile per line, straight from the lines in memory.
double WriterRawRound(Scratch& scratch, const std::vector<std::string>& lines) {
    const std::string path = scratch.File("writer_raw.log");
    const double start = Seconds();
    HANDLE file = CreateLikeTheLogger(path);
    for (const std::string& line : lines) {
        DWORD written = 0;
        ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    const double rate = static_cast<double>(lines.size()) / (Seconds() - start);
    ::CloseHandle(file);
    return rate;
}

// The same count of WriteFile calls, all of one line held in the cache: no writer of distinct
// records gets there, but it shows what reading the lines from memory costs.
double WriterOneLineRound(Scratch& scratch, const std::string& line) {
    return WriterRawRound(scratch, std::vector<std::string>(static_cast<size_t>(kWriterRecords), line));
}

Paired MeasureWriter(Scratch& scratch, double& oneLine) {
    // Both sides on one processor: the raw loop runs on this thread and our writer on a thread of
    // its own, and the processors of a shared machine need not be equally fast for a whole run.
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    ::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask);
    ::SetProcessAffinityMask(::GetCurrentProcess(), processMask & (~processMask + 1));  // its lowest processor
    std::vector<std::string> lines;
    WriterOursRound(scratch, lines);
    WriterRawRound(scratch, lines);
    const Paired paired = RunPairs(
        kWriterPairs, [&] { return WriterOursRound(scratch, lines); }, [&] { return WriterRawRound(scratch, lines); });
    std::vector<double> oneLineRates;
    for (int round = 0; round < 5; ++round) oneLineRates.push_back(WriterOneLineRound(scratch, lines.front()));
    oneLine = Median(oneLineRates);
    ::SetProcessAffinityMask(::GetCurrentProcess(), processMask);
    return paired;
}

// Our truncation: the line that reaches 1 GiB opens the log, cuts it in place and is written.
double TruncationOursRound(Scratch& scratch) {
    const std::string path = scratch.File("truncated.log");
    MakeSparseLog(path, kThreshold - 100);
    Logger logger;
    logger.SetLogFilePath(path);
    const double start = Seconds();
    LoggerTestAccess::WriteRecord(logger, std::string(200, 'L'));
    return Seconds() - start;
}

// The least any copy of the newest 50 MiB does: one ReadFile and one WriteFile, through a buffer
// got as any single copy gets it, or one held already.
double TruncationRawRound(Scratch& scratch, char* heldBuffer) {
    const std::string source = scratch.File("raw_source.log");
    MakeSparseLog(source, kThreshold - 100);
    const std::string target = scratch.File("raw_target.log");
    const double start = Seconds();
    std::unique_ptr<char[]> fresh(heldBuffer == nullptr ? new char[kKept] : nullptr);
    char* into = heldBuffer == nullptr ? fresh.get() : heldBuffer;
    HANDLE in = CreateLikeTheLogger(source);
    LARGE_INTEGER position;
    position.QuadPart = kThreshold - 100 - kKept;
    ::SetFilePointerEx(in, position, nullptr, FILE_BEGIN);
    DWORD count = 0;
    ::ReadFile(in, into, kKept, &count, nullptr);
    HANDLE out = CreateLikeTheLogger(target);
    ::WriteFile(out, into, count, &count, nullptr);
    fresh.reset();
    const double elapsed = Seconds() - start;
    ::CloseHandle(in);
    ::CloseHandle(out);
    return elapsed;
}

Paired MeasureTruncation(Scratch& scratch, double& rawHeld) {
    const Paired paired = RunPairs(
        kTruncationPairs, [&] { return TruncationOursRound(scratch); }, [&] { return TruncationRawRound(scratch, nullptr); });
    std::unique_ptr<char[]> held(new char[kKept]);
    std::fill(held.get(), held.get() + kKept, 0);
    std::vector<double> heldTimes;
    for (int round = 0; round < kTruncationPairs; ++round) heldTimes.push_back(TruncationRawRound(scratch, held.get()));
    rawHeld = Median(heldTimes);
    return paired;
}

// ---- end to end, information ----

// Records per second that reach the file: producers log as fast as they can, and the clock
// stops once the last record is in the file.
template <typename Running>
double EndToEndRate(Running& running, int producers) {
    const int each = kEndToEndRecords / producers;
    const double start = Seconds();
    RunProducers(producers, [&](int) {
        for (int i = 0; i < each; ++i) running.Log(i);
    });
    running.Finish();
    return each * producers / (Seconds() - start);
}

struct Burst {
    double seconds = 0;
    double peakBytes = 0;
};

// In a process of its own: a million records as fast as one producer can log them, until the
// last is in the file, and the process's peak working set meanwhile.
int RunBurstChild(const std::string& side, const std::string& folder) {
    Scratch scratch(folder);
    const std::string path = scratch.File("burst_" + side + ".log");
    double start = 0;
    if (side == "ours") {
        OursRunning ours(path);
        start = Seconds();
        for (int i = 0; i < kBurstRecords; ++i) ours.Log(i);
        ours.Finish();
    } else {
        SpdlogRunning spd(path, kDefaultQueue);
        start = Seconds();
        for (int i = 0; i < kBurstRecords; ++i) spd.Log(i);
        spd.Finish();
    }
    const double seconds = Seconds() - start;
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof(memory);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof(memory));
    std::printf("%.6f %.0f\n", seconds, static_cast<double>(memory.PeakWorkingSetSize));
    return 0;
}

Burst RunBurst(const std::string& side, const std::string& folder) {
    char self[MAX_PATH];
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string commandLine = "\"" + std::string(self) + "\" --burst " + side + " \"" + folder + "\"";
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ::CreatePipe(&readEnd, &writeEnd, &inheritable, 0);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    Burst burst;
    if (::CreateProcessA(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        ::CloseHandle(writeEnd);
        std::string output;
        char chunk[256];
        DWORD read = 0;
        while (::ReadFile(readEnd, chunk, sizeof(chunk), &read, nullptr) && read > 0) output.append(chunk, read);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        std::sscanf(output.c_str(), "%lf %lf", &burst.seconds, &burst.peakBytes);
    } else {
        ::CloseHandle(writeEnd);
    }
    ::CloseHandle(readEnd);
    return burst;
}

// ---- printing ----

void PrintComparison(const char* what, double ours, double other) {
    std::printf("  %-48s %14.0f %14.0f %8.2f\n", what, ours, other, ours / other);
}

// A goal's row: each side's median over the pairs, and the median of the pairs' ratios.
void PrintPaired(const char* what, const Paired& paired, double scale) {
    std::printf("  %-48s %14.0f %14.0f %8.2f\n", what, Median(paired.ours) * scale, Median(paired.other) * scale,
                paired.ratios.Median());
}

void Goal(const char* what, const Ratios& ratios, const char* limit, bool holds) {
    std::printf("GOAL %-50s median ratio %5.2f (pairs %.2f-%.2f, limit %s): %s\n", what, ratios.Median(),
                ratios.Lowest(), ratios.Highest(), limit, holds ? "holds" : "DOES NOT HOLD");
}

double NanosecondsPerCall(const std::function<void()>& call) {
    const int kCalls = 1000000;
    const std::uint64_t start = __rdtsc();
    for (int i = 0; i < kCalls; ++i) call();
    return static_cast<double>(__rdtsc() - start) * nanosecondsPerTick / kCalls;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 4 && std::string(argv[1]) == "--burst") return RunBurstChild(argv[2], argv[3]);

    CalibrateTicks();
    LoggingSwitchedOn logging;
    Scratch scratch;
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    std::printf("machine: %lu logical processors; goals from alternating pairs of rounds: %d (writer %d, truncation %d)\n\n",
                static_cast<unsigned long>(system.dwNumberOfProcessors), kPairs, kWriterPairs, kTruncationPairs);

    const Paired filtered = MeasureFiltered(scratch);
    const AcceptedPairs accepted = MeasureAccepted(scratch);
    double writerOneLine = 0;
    const Paired writer = MeasureWriter(scratch, writerOneLine);
    double truncationHeld = 0;
    const Paired truncation = MeasureTruncation(scratch, truncationHeld);

    std::vector<double> refreshes;
    for (int run = 0; run < kRefreshRuns; ++run) {
        const double start = Seconds();
        UtilsLib::LiveRegSettings::Instance()->Refresh();
        refreshes.push_back(Seconds() - start);
    }
    SYSTEMTIME localTime;
    FILETIME preciseTime;
    const double getLocalTime = NanosecondsPerCall([&] { ::GetLocalTime(&localTime); });
    const double getPreciseTime = NanosecondsPerCall([&] { ::GetSystemTimePreciseAsFileTime(&preciseTime); });

    std::printf("Goals: each side's median over the pairs, and the median of the pairs' ratios\n");
    std::printf("  %-48s %14s %14s %8s\n", "", "ours", "other", "ratio");
    PrintPaired("filtered call, mean ns, vs spdlog", filtered, 1.0);
    auto medianOf = [](const std::vector<Latency>& rounds, double Latency::*field) {
        std::vector<double> values;
        for (const Latency& latency : rounds) values.push_back(latency.*field);
        return Median(values);
    };
    std::printf("  %-48s %14.0f %14.0f %8.2f\n", "accepted call, median ns, vs spdlog",
                medianOf(accepted.ours, &Latency::median), medianOf(accepted.spd, &Latency::median),
                accepted.medianRatios.Median());
    std::printf("  %-48s %14.0f %14.0f %8.2f\n", "accepted call, mean ns, vs spdlog", medianOf(accepted.ours, &Latency::mean),
                medianOf(accepted.spd, &Latency::mean), accepted.meanRatios.Median());
    std::printf("  %-48s %14.0f %14.0f\n", "accepted call, p99 ns, vs spdlog", medianOf(accepted.ours, &Latency::p99),
                medianOf(accepted.spd, &Latency::p99));
    PrintPaired("writer, records/s, vs one WriteFile per line", writer, 1.0);
    std::printf("  %-48s %14s %14.0f\n", "  the same line each time, from the cache", "", writerOneLine);
    PrintPaired("truncation at 1 GiB, ms, vs raw 50 MiB copy", truncation, 1e3);
    std::printf("  %-48s %14s %14.0f\n", "  raw copy into a buffer held already", "", truncationHeld * 1e3);

    std::printf("\nEnd to end beside spdlog (async, basic file sink, default 8192-slot queue)\n");
    std::printf("  %-48s %14s %14s %8s\n", "", "ours", "spdlog", "ratio");
    for (int producers : {1, 2, 4, 8}) {
        OursRunning ours(scratch.File("end_to_end_ours.log"));
        const double oursRate = EndToEndRate(ours, producers);
        SpdlogRunning spd(scratch.File("end_to_end_spdlog.log"), kDefaultQueue);
        const double spdlogRate = EndToEndRate(spd, producers);
        const std::string what = "records/s into the file, " + std::to_string(producers) + " producer(s)";
        PrintComparison(what.c_str(), oursRate, spdlogRate);
    }
    std::vector<double> burstOurs, burstSpdlog, peakOurs, peakSpdlog;
    for (int round = 0; round < kBurstRounds; ++round) {
        const Burst ours = RunBurst("ours", scratch.Path());
        const Burst spd = RunBurst("spdlog", scratch.Path());
        burstOurs.push_back(ours.seconds);
        burstSpdlog.push_back(spd.seconds);
        peakOurs.push_back(ours.peakBytes);
        peakSpdlog.push_back(spd.peakBytes);
    }
    PrintComparison("burst of 1 000 000, first call to last line, ms", Median(burstOurs) * 1e3,
                    Median(burstSpdlog) * 1e3);
    PrintComparison("burst, peak working set of the process, MiB", Median(peakOurs) / 1048576.0,
                    Median(peakSpdlog) / 1048576.0);

    std::printf("\nHow an accepted call's cost grows (ns), one round each\n");
    std::printf("  %-48s %14s %14s   %14s %14s\n", "", "ours median", "ours p99", "spdlog median", "spdlog p99");
    for (size_t length : {size_t{16}, size_t{256}, size_t{4000}}) {
        const std::string text(length, 'm');
        Latency ours, spd;
        {
            OursRunning running(scratch.File("growth_ours.log"));
            ours = Summarise(TimeCalls(1, kGrowthCalls, [&](int) { running.logger.Log(1, 4, "%s", text.c_str()); }));
            running.Finish();
        }
        {
            SpdlogRunning running(scratch.File("growth_spdlog.log"), kRoomyQueue);
            spd = Summarise(TimeCalls(1, kGrowthCalls, [&](int) { running.logger->info("({}:{}), {}", 1, 4, text); }));
        }
        const std::string what = "message of " + std::to_string(length) + " characters";
        std::printf("  %-48s %14.0f %14.0f   %14.0f %14.0f\n", what.c_str(), ours.median, ours.p99, spd.median, spd.p99);
    }
    for (int producers : {1, 2, 4, 8}) {
        Latency ours, spd;
        {
            OursRunning running(scratch.File("growth_ours.log"));
            ours = Summarise(TimeCalls(producers, kGrowthCalls, [&](int i) { running.Log(i); }));
            running.Finish();
        }
        {
            SpdlogRunning running(scratch.File("growth_spdlog.log"), kRoomyQueue);
            spd = Summarise(TimeCalls(producers, kGrowthCalls, [&](int i) { running.Log(i); }));
        }
        const std::string what = std::to_string(producers) + " producer(s)";
        std::printf("  %-48s %14.0f %14.0f   %14.0f %14.0f\n", what.c_str(), ours.median, ours.p99, spd.median, spd.p99);
    }

    std::printf("\nOther figures\n");
    std::printf("  %-48s %14.1f\n", "settings refresh, 13 values, us", Median(refreshes) * 1e6);
    std::printf("  %-48s %14.1f\n", "GetLocalTime, ns per call", getLocalTime);
    std::printf("  %-48s %14.1f\n", "GetSystemTimePreciseAsFileTime, ns per call", getPreciseTime);
    std::printf("\n");

    Goal("accepted call, one producer: mean, ours/spdlog", accepted.meanRatios, "< 1", accepted.meanRatios.Median() < 1.0);
    Goal("accepted call, one producer: median, ours/spdlog", accepted.medianRatios, "<= 2",
         accepted.medianRatios.Median() <= 2.0);
    Goal("filtered call: mean, ours/spdlog", filtered.ratios, "<= 1", filtered.ratios.Median() <= 1.0);
    Goal("writer: ours/one WriteFile per line", writer.ratios, ">= 0.9", writer.ratios.Median() >= 0.9);
    Goal("truncation: ours/raw 50 MiB read + write", truncation.ratios, "<= 1.5", truncation.ratios.Median() <= 1.5);
    return 0;
}
