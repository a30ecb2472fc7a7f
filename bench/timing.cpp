/*
 * Turns clock readings into the benchmark's figures. CalibrateTicks sets the one shared factor,
 * nanosecondsPerTick, which converts ticks in Summarise and MeanNanoseconds, so it must run before
 * them. TimeCalls gets its threads from RunProducers and returns raw ticks, ready for Summarise.
 */
#include "bench/timing.h"

#include <windows.h>
#include <intrin.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "utilslib/runtime/unique_any.h"

namespace UtilsLib::Bench {
namespace {

double nanosecondsPerTick = 1.0;

double TicksToNanoseconds(std::uint64_t ticks) { return static_cast<double>(ticks) * nanosecondsPerTick; }

}  // namespace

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
    // If 0.2 s took 600,000,000 ticks, this is 0.2e9 / 6e8, about 0.33 ns a tick.
    nanosecondsPerTick = elapsed * 1e9 / static_cast<double>(__rdtsc() - startTicks);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    // There must be at least one value. {4, 1, 3, 2} has middle 2 once sorted and gives (2 + 3) /
    // 2 = 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Latency Summarise(std::vector<std::uint64_t> ticks) {
    std::sort(ticks.begin(), ticks.end());
    double sum = 0;
    for (std::uint64_t t : ticks) sum += static_cast<double>(t);
    Latency latency;
    latency.median = TicksToNanoseconds(ticks[ticks.size() / 2]);
    // With 200 ticks this is index 198; the index stays below the size of any list that is not
    // empty.
    latency.p99 = TicksToNanoseconds(ticks[ticks.size() * 99 / 100]);
    latency.mean = sum / static_cast<double>(ticks.size()) * nanosecondsPerTick;
    return latency;
}

double RunProducers(int threads, const std::function<void(int)>& producer) {
    // Manual reset: one SetEvent lets every thread through, even one that has counted itself ready
    // but not yet begun to wait.
    const UniqueHandle go(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ++ready;
            ::WaitForSingleObject(go.Get(), INFINITE);
            producer(t);
        });
    }
    // Every producer is on its way before the clock starts, so none is timed starting up.
    while (ready < threads) ::Sleep(0);
    const double start = Seconds();
    ::SetEvent(go.Get());
    for (std::thread& worker : workers) worker.join();
    return Seconds() - start;
}

std::vector<std::uint64_t> TimeCalls(int threads, int calls, const std::function<void(int)>& log) {
    // The remainder is dropped: 10 calls on 4 threads make 2 each, 8 in all.
    const int each = calls / threads;
    // Each thread fills its own list, sized beforehand, so storing a tick needs no lock and no
    // allocation.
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

double MeanNanoseconds(int calls, const std::function<void(int)>& call) {
    // One pair of counter reads spans all the calls, so the loop's own cost is in the mean.
    const std::uint64_t start = __rdtsc();
    for (int i = 0; i < calls; ++i) call(i);
    return TicksToNanoseconds(__rdtsc() - start) / calls;
}

}  // namespace UtilsLib::Bench
