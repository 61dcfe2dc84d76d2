#pragma once
// Figures the host benchmarks report: per-pass CPU time of the thread that ran it, and percentiles.
#include <algorithm>
#include <chrono>
#include <vector>

#include "util/thread_cpu_clock.hpp"

namespace kest::bench {

inline double thread_cpu_ms() {
    return std::chrono::duration<double, std::milli>(thread_cpu_time()).count();
}

// The nearest-rank value at fraction p (0 the least, 1 the greatest); 0 for no values.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

}  // namespace kest::bench
