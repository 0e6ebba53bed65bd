// Benchmark helper: the median and 99th percentile of a run's samples, and
// durations in microseconds. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace ot::testing {

inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Spread {
  double p50 = 0;
  double p99 = 0;
};

// Zeros for no samples.
inline Spread spread(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace ot::testing
