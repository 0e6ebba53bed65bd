// Benchmark helper: what fresh memory costs on this machine, measured in
// the benchmark's own run so a reader elsewhere can set its ratios beside
// it. A region never touched before is written once, first in 4 KiB pages
// (huge pages kept out of it) and then as a region of the large-buffer
// helper (aligned and advised for huge pages, large_buffer.h); each rate
// is the best of a few rounds of fresh regions, in MB/s, beside the same
// bytes written again warm.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/base/large_buffer.h"

namespace ot::testing {

struct FirstTouchRates {
  double smallPages = 0;  // MB/s writing a fresh region of 4 KiB pages
  double hugePages = 0;   // MB/s writing a fresh region advised for huge pages
  double warm = 0;        // MB/s writing the same bytes again
};

inline FirstTouchRates measureFirstTouch(size_t bytes = size_t{64} << 20, int rounds = 3) {
  using Clock = std::chrono::steady_clock;
  const auto rate = [bytes](Clock::time_point from) {
    return static_cast<double>(bytes) / 1e6 /
           std::chrono::duration<double>(Clock::now() - from).count();
  };
  FirstTouchRates rates;
  for (int r = 0; r < rounds; ++r) {
    void* small = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (small != MAP_FAILED) {
      (void)madvise(small, bytes, MADV_NOHUGEPAGE);  // refused: a kernel without huge pages
      Clock::time_point at = Clock::now();
      std::memset(small, r + 1, bytes);
      rates.smallPages = std::max(rates.smallPages, rate(at));
      at = Clock::now();
      std::memset(small, r + 2, bytes);
      rates.warm = std::max(rates.warm, rate(at));
      munmap(small, bytes);
    }
    if (void* huge = mapLargeRegion(bytes)) {
      const Clock::time_point at = Clock::now();
      std::memset(huge, r + 1, bytes);
      rates.hugePages = std::max(rates.hugePages, rate(at));
      unmapLargeRegion(huge, bytes);
    }
  }
  return rates;
}

// One line under the benchmark's figures.
inline void printFirstTouch(const FirstTouchRates& rates) {
  std::printf("first touch here: fresh 4 KiB pages %.0f MB/s, fresh region advised for huge "
              "pages %.0f MB/s, warm %.0f MB/s\n",
              rates.smallPages, rates.hugePages, rates.warm);
}

}  // namespace ot::testing
