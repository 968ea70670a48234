#pragma once
// Timing helpers shared by the benchmarks that run their own rounds.
#include <algorithm>
#include <chrono>
#include <vector>

namespace kelvara::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

template <class F>
double seconds_of(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace kelvara::bench
