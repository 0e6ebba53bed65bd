// Benchmark helper: what cold memory costs on this machine, measured in the
// benchmark's own run so a reader elsewhere can set its ratios beside it.
// Cold is memory the process never had and that was not freed a moment
// before: a fresh mapping, written once after a pause (kPause) in which
// nothing here frees memory, for on a virtual machine whose host takes
// back free memory, memory freed a moment before is still backed and
// writes many times faster than memory that stayed free. Measured twice:
// in 4 KiB pages (huge pages kept out of the region) and in a region
// aligned and advised for huge pages here, each beside the same bytes
// written again (warm); then a region advised for huge pages right after
// the last was freed, with no pause, which is what a figure taken over
// memory just given back would show. In MB/s.
#pragma once

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace ot::testing {

struct FirstTouchRates {
  double smallPages = 0;      // MB/s writing a cold region of 4 KiB pages
  double smallPagesWarm = 0;  // the same bytes again
  double hugePages = 0;       // MB/s writing a cold region advised for huge pages
  double hugePagesWarm = 0;   // the same bytes again
  double hugePagesJustFreed = 0;  // a region advised for huge pages, no pause
};

namespace firsttouch {

using Clock = std::chrono::steady_clock;
inline constexpr size_t kHugePageBytes = size_t{2} << 20;
// Huge pages freed by this process or another within about 3 s can still
// be backed; after 5 s they read cold.
inline constexpr std::chrono::milliseconds kPause{5000};

// A fresh private mapping of `bytes` at a 2 MiB boundary (mapped with a
// huge page's room to spare, then trimmed), advised as asked; nullptr when
// none can be had. The advice may be refused (a kernel without huge
// pages): the region is then ordinary memory.
inline void* mapAligned(size_t bytes, int advice) {
  const size_t mapped = bytes + kHugePageBytes;
  void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(start);
  const uintptr_t aligned = (at + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  if (aligned > at) munmap(start, aligned - at);
  munmap(reinterpret_cast<void*>(aligned + bytes), at + mapped - aligned - bytes);
  auto* region = reinterpret_cast<void*>(aligned);
  (void)madvise(region, bytes, advice);
  return region;
}

// MB/s writing `bytes` at `region` with `value`.
inline double writeRate(void* region, size_t bytes, int value) {
  const Clock::time_point at = Clock::now();
  std::memset(region, value, bytes);
  return static_cast<double>(bytes) / 1e6 /
         std::chrono::duration<double>(Clock::now() - at).count();
}

// A fresh region advised so, written once cold (after the pause when asked)
// and once warm, then freed.
inline void touchFresh(size_t bytes, int advice, bool pause, double& cold, double* warm) {
  if (pause) std::this_thread::sleep_for(kPause);
  void* region = mapAligned(bytes, advice);
  if (region == nullptr) return;
  cold = writeRate(region, bytes, 1);
  if (warm != nullptr) *warm = writeRate(region, bytes, 2);
  munmap(region, bytes);
}

}  // namespace firsttouch

// About 10 s, most of it the pauses.
inline FirstTouchRates measureFirstTouch(size_t bytes = size_t{64} << 20) {
  using namespace firsttouch;
  FirstTouchRates rates;
  touchFresh(bytes, MADV_NOHUGEPAGE, true, rates.smallPages, &rates.smallPagesWarm);
  touchFresh(bytes, MADV_HUGEPAGE, true, rates.hugePages, &rates.hugePagesWarm);
  touchFresh(bytes, MADV_HUGEPAGE, false, rates.hugePagesJustFreed, nullptr);
  return rates;
}

// Two lines under the benchmark's figures.
inline void printFirstTouch(const FirstTouchRates& rates) {
  std::printf("first touch here, cold (fresh memory after a %.1f s pause): 4 KiB pages %.0f MB/s "
              "(warm %.0f),\n  advised for huge pages %.0f MB/s (warm %.0f); huge pages with no "
              "pause after a free %.0f MB/s\n",
              std::chrono::duration<double>(firsttouch::kPause).count(), rates.smallPages,
              rates.smallPagesWarm, rates.hugePages, rates.hugePagesWarm,
              rates.hugePagesJustFreed);
}

}  // namespace ot::testing
