// The logger measured beside spdlog's async logger and beside the raw file calls, in one process
// and one run. Prints a table, then one line per goal with its ratio and whether it holds.
//
// Per-call times come from the time-stamp counter around each call (calibrated against the
// performance counter); rates and one-off steps from the performance counter.

#include <windows.h>
#include <intrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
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

const int kAcceptedCalls = 200000;
const int kFilteredCalls = 20000000;
const int kWriterRecords = 200000;
const int kTruncationRuns = 3;
const int kRefreshRuns = 50;
const LONGLONG kThreshold = 1073741824;
const DWORD kKept = 52428800;
const char kMessage[] = "GrantDirectoryAccessToLocalSystem Failed with error code %d";

// ---- clocks ----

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

// Times each call of log(i) on `threads` threads started together; all calls' times in one list.
template <typename LogFunction>
std::vector<std::uint64_t> TimeCalls(int threads, int callsPerThread, LogFunction log) {
    std::vector<std::vector<std::uint64_t>> perThread(static_cast<size_t>(threads));
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::uint64_t>& ticks = perThread[static_cast<size_t>(t)];
            ticks.resize(static_cast<size_t>(callsPerThread));
            ++ready;
            while (ready < threads) {
            }
            for (int i = 0; i < callsPerThread; ++i) {
                const std::uint64_t start = __rdtsc();
                log(i);
                ticks[static_cast<size_t>(i)] = __rdtsc() - start;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::vector<std::uint64_t> all;
    for (const auto& ticks : perThread) all.insert(all.end(), ticks.begin(), ticks.end());
    return all;
}

// Mean nanoseconds of a call that does nothing but be turned away.
template <typename LogFunction>
double TimeFiltered(LogFunction log) {
    const std::uint64_t start = __rdtsc();
    for (int i = 0; i < kFilteredCalls; ++i) log(i);
    return static_cast<double>(__rdtsc() - start) * nanosecondsPerTick / kFilteredCalls;
}

// ---- surroundings ----

// A folder for the run's files, removed at the end.
class Scratch {
public:
    Scratch() {
        char temp[MAX_PATH];
        ::GetTempPathA(MAX_PATH, temp);
        path = std::string(temp) + "logger_bench_" + std::to_string(::GetCurrentProcessId());
        ::CreateDirectoryA(path.c_str(), nullptr);
    }
    ~Scratch() {
        for (const std::string& file : files) ::DeleteFileA(file.c_str());
        ::RemoveDirectoryA(path.c_str());
    }
    std::string File(const std::string& name) {
        files.push_back(path + "\\" + name);
        ::DeleteFileA(files.back().c_str());
        return files.back();
    }

private:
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

// The real time service, noting when the writer first pauses: its first batch is written then.
class PauseWatch final : public UtilsLib::ITimeServiceImpl {
public:
    explicit PauseWatch(std::shared_ptr<UtilsLib::ITimeServiceImpl> real)
        : inner(std::move(real)), paused(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~PauseWatch() override { ::CloseHandle(paused); }
    void Sleep(DWORD milliseconds) override {
        if (firstPause == 0) {
            firstPause = Seconds();
            ::SetEvent(paused);
        }
        inner->Sleep(milliseconds);
    }
    DWORD SleepEx(DWORD milliseconds, bool alertable) override { return inner->SleepEx(milliseconds, alertable); }
    std::int64_t Now() override { return inner->Now(); }

    std::shared_ptr<UtilsLib::ITimeServiceImpl> inner;
    HANDLE paused;
    double firstPause = 0;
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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- the measurements ----

struct Results {
    double filteredOurs = 0, filteredSpdlog = 0;
    Latency oneOurs, oneSpdlog, twoOurs, twoSpdlog;
    double writerOurs = 0, writerRaw = 0;
    double truncationOurs = 0, truncationRaw = 0, truncationRawHeld = 0;
    double refresh = 0;
};

std::shared_ptr<spdlog::async_logger> MakeSpdlog(const std::string& path,
                                                 const std::shared_ptr<spdlog::details::thread_pool>& pool) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    // The same line shape as ours: time, thread id, (category:level), message.
    logger->set_pattern("%d/%m/%Y %H:%M:%S.%e, tid: %t, %v");
    return logger;
}

std::vector<std::uint64_t> AcceptedOurs(Scratch& scratch, int producers) {
    Logger logger;
    logger.SetLogFilePath(scratch.File("ours_" + std::to_string(producers) + ".log"));
    logger.Start();
    const std::vector<std::uint64_t> ticks =
        TimeCalls(producers, kAcceptedCalls / producers, [&](int i) { logger.Log(1, 4, kMessage, i); });
    logger.Stop();
    return ticks;
}

std::vector<std::uint64_t> AcceptedSpdlog(Scratch& scratch, int producers) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(static_cast<size_t>(kAcceptedCalls) * 2, 1);
    auto logger = MakeSpdlog(scratch.File("spdlog_" + std::to_string(producers) + ".log"), pool);
    const std::vector<std::uint64_t> ticks = TimeCalls(producers, kAcceptedCalls / producers, [&](int i) {
        logger->info("({}:{}), GrantDirectoryAccessToLocalSystem Failed with error code {}", 1, 4, i);
    });
    logger.reset();
    pool.reset();  // drains the queue and joins its thread
    return ticks;
}

// Each side runs once to warm up (its memory faulted in, its file created); then the two take
// turns, so that a slower spell of the shared machine falls on both, and each side's calls of
// all its rounds are summarised together.
void MeasureAccepted(Scratch& scratch, int producers, Latency& ours, Latency& spd) {
    const int kRounds = 3;
    AcceptedOurs(scratch, producers);
    AcceptedSpdlog(scratch, producers);
    std::vector<std::uint64_t> oursTicks;
    std::vector<std::uint64_t> spdlogTicks;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<std::uint64_t> oursRound = AcceptedOurs(scratch, producers);
        oursTicks.insert(oursTicks.end(), oursRound.begin(), oursRound.end());
        const std::vector<std::uint64_t> spdlogRound = AcceptedSpdlog(scratch, producers);
        spdlogTicks.insert(spdlogTicks.end(), spdlogRound.begin(), spdlogRound.end());
    }
    ours = Summarise(oursTicks);
    spd = Summarise(spdlogTicks);
}

void MeasureFiltered(Scratch& scratch, Results& results) {
    Logger logger;
    LoggerTestAccess::SetFilter(logger, true, 31, 7);
    results.filteredOurs = TimeFiltered([&](int i) { logger.Log(1, 8, kMessage, i); });  // level 8 is off

    auto pool = std::make_shared<spdlog::details::thread_pool>(1024, 1);
    auto spd = MakeSpdlog(scratch.File("spdlog_filtered.log"), pool);
    spd->set_level(spdlog::level::info);
    results.filteredSpdlog = TimeFiltered([&](int i) {
        spd->debug("({}:{}), GrantDirectoryAccessToLocalSystem Failed with error code {}", 1, 8, i);
    });
}

void MeasureWriter(Scratch& scratch, Results& results) {
    Logger logger;
    const std::string path = scratch.File("writer.log");
    logger.SetLogFilePath(path);
    for (int i = 0; i < kWriterRecords; ++i) logger.Log(1, 4, kMessage, i);
    const std::string line = LoggerTestAccess::Records(logger).front() + "\r\n";

    auto watch = std::make_shared<PauseWatch>(UtilsLib::TimeService);
    UtilsLib::TimeService = watch;
    const double start = Seconds();
    logger.Start();
    ::WaitForSingleObject(watch->paused, INFINITE);
    results.writerOurs = kWriterRecords / (watch->firstPause - start);
    logger.Stop();
    UtilsLib::TimeService = watch->inner;

    HANDLE file = CreateLikeTheLogger(scratch.File("raw_writer.log"));
    const double rawStart = Seconds();
    for (int i = 0; i < kWriterRecords; ++i) {
        DWORD written = 0;
        ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    results.writerRaw = kWriterRecords / (Seconds() - rawStart);
    ::CloseHandle(file);
}

// One raw copy of the newest 50 MiB of a file into a new one: one ReadFile, one WriteFile.
double RawCopy(Scratch& scratch, const std::string& name, char* buffer) {
    const std::string source = scratch.File(name + "_source.log");
    MakeSparseLog(source, kThreshold - 100);
    const std::string target = scratch.File(name + "_target.log");
    const double start = Seconds();
    std::unique_ptr<char[]> fresh(buffer == nullptr ? new char[kKept] : nullptr);
    char* into = buffer == nullptr ? fresh.get() : buffer;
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

void MeasureTruncation(Scratch& scratch, Results& results) {
    std::vector<double> ours;
    std::vector<double> rawFresh;
    std::vector<double> rawHeld;
    std::unique_ptr<char[]> held(new char[kKept]);
    std::fill(held.get(), held.get() + kKept, 0);
    for (int run = 0; run < kTruncationRuns; ++run) {
        const std::string path = scratch.File("truncated_" + std::to_string(run) + ".log");
        MakeSparseLog(path, kThreshold - 100);
        Logger logger;
        logger.SetLogFilePath(path);
        const double start = Seconds();
        LoggerTestAccess::WriteRecord(logger, std::string(200, 'L'));  // opens, truncates, writes
        ours.push_back(Seconds() - start);

        rawFresh.push_back(RawCopy(scratch, "fresh_" + std::to_string(run), nullptr));
        rawHeld.push_back(RawCopy(scratch, "held_" + std::to_string(run), held.get()));
    }
    results.truncationOurs = Median(ours);
    results.truncationRaw = Median(rawFresh);
    results.truncationRawHeld = Median(rawHeld);
}

void MeasureRefresh(Results& results) {
    std::vector<double> times;
    for (int run = 0; run < kRefreshRuns; ++run) {
        const double start = Seconds();
        UtilsLib::LiveRegSettings::Instance()->Refresh();
        times.push_back(Seconds() - start);
    }
    results.refresh = Median(times);
}

void PrintLatency(const char* what, const Latency& ours, const Latency& spd) {
    std::printf("%-34s %10.0f %10.0f %10.0f   %10.0f %10.0f %10.0f\n", what, ours.median, ours.p99, ours.mean, spd.median,
                spd.p99, spd.mean);
}

void Goal(const char* what, double ratio, const char* limit, bool holds) {
    std::printf("GOAL %-52s ratio %6.2f (%s): %s\n", what, ratio, limit, holds ? "holds" : "DOES NOT HOLD");
}

}  // namespace

int main() {
    CalibrateTicks();
    LoggingSwitchedOn logging;
    Scratch scratch;
    Results results;

    MeasureFiltered(scratch, results);
    MeasureAccepted(scratch, 1, results.oneOurs, results.oneSpdlog);
    MeasureAccepted(scratch, 2, results.twoOurs, results.twoSpdlog);
    MeasureWriter(scratch, results);
    MeasureTruncation(scratch, results);
    MeasureRefresh(results);

    std::printf("%-34s %32s   %32s\n", "", "ours (ns per call)", "spdlog async (ns per call)");
    std::printf("%-34s %10s %10s %10s   %10s %10s %10s\n", "", "median", "p99", "mean", "median", "p99", "mean");
    std::printf("%-34s %10s %10s %10.1f   %10s %10s %10.1f\n", "filtered call", "", "", results.filteredOurs, "", "",
                results.filteredSpdlog);
    PrintLatency("accepted call, one producer", results.oneOurs, results.oneSpdlog);
    PrintLatency("accepted call, two producers", results.twoOurs, results.twoSpdlog);
    std::printf("\n%-34s %14s %14s\n", "", "ours", "raw limit");
    std::printf("%-34s %14.0f %14.0f\n", "writer, records per second", results.writerOurs, results.writerRaw);
    std::printf("%-34s %14.1f %14.1f\n", "truncation at 1 GiB, ms", results.truncationOurs * 1e3,
                results.truncationRaw * 1e3);
    std::printf("%-34s %14s %14.1f\n", "  raw copy into a buffer held already", "", results.truncationRawHeld * 1e3);
    std::printf("%-34s %14.1f\n", "settings refresh (13 values), us", results.refresh * 1e6);
    std::printf("\n");

    const double meanRatio = results.oneOurs.mean / results.oneSpdlog.mean;
    const double medianRatio = results.oneOurs.median / results.oneSpdlog.median;
    const double filteredRatio = results.filteredOurs / results.filteredSpdlog;
    const double writerRatio = results.writerOurs / results.writerRaw;
    const double truncationRatio = results.truncationOurs / results.truncationRaw;
    Goal("accepted call, one producer: mean, ours / spdlog", meanRatio, "< 1", meanRatio < 1.0);
    Goal("accepted call, one producer: median, ours / spdlog", medianRatio, "<= 2", medianRatio <= 2.0);
    Goal("filtered call: ours / spdlog", filteredRatio, "<= 1", filteredRatio <= 1.0);
    Goal("writer: ours / one WriteFile per line", writerRatio, ">= 0.8", writerRatio >= 0.8);
    Goal("truncation: ours / raw 50 MiB read + write", truncationRatio, "<= 1.5", truncationRatio <= 1.5);
    return 0;
}
