#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace UtilsLib::Bench {

// Clocks, statistics and the threads that make the load: what every measurement of the benchmark
// stands on. Per-call times come from the time-stamp counter around each call (calibrated against
// the performance counter); rates and one-off steps from the performance counter.
//
// Thread safety: CalibrateTicks once on the main thread before anything else; the rest from any
// thread.

// Seconds on the performance counter, from an arbitrary start.
double Seconds();
// Measures how long a time-stamp counter tick is, over 200 ms.
void CalibrateTicks();

double Median(std::vector<double> values);
// The median of one figure of each item: a field or a const member function, as a pointer.
template <typename Item, typename Figure>
double MedianOf(const std::vector<Item>& items, Figure figure) {
    std::vector<double> values;
    for (const Item& item : items) values.push_back(std::invoke(figure, item));
    return Median(values);
}

// One round of per-call times, in nanoseconds.
struct Latency {
    double median = 0;
    double p99 = 0;
    double mean = 0;
};
Latency Summarise(std::vector<std::uint64_t> ticks);

// Runs producer(t) on `threads` threads released together; answers the seconds from the release
// until the last one is done.
double RunProducers(int threads, const std::function<void(int)>& producer);

// Times each call of log(i), `calls` calls split among `threads` threads; all the calls' ticks in
// one list.
std::vector<std::uint64_t> TimeCalls(int threads, int calls, const std::function<void(int)>& log);

// Mean nanoseconds of call(i) over `calls` calls in a row on this thread.
double MeanNanoseconds(int calls, const std::function<void(int)>& call);

}  // namespace UtilsLib::Bench
