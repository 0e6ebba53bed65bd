// Device-memory figures: what a block and a tile need (saturating, so a huge
// TILE never comes out small or negative), and the fit test in its order of
// rules (OTD_VRAM_FREE_MB, free 0 fits, OTD_VRAM_IGNORE, need <= free).
#include "daemon/link/device_memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/testing/case_name.h"

namespace ot {
namespace {

class MemoryWorker : public ParWorker {
 public:
  explicit MemoryWorker(uint64_t free) : free_(free) {}
  void deviceMemory(uint64_t& total, uint64_t& free) override {
    total = free_ * 2;
    free = free_;
  }

 private:
  uint64_t free_;
};

// Whole array 0 (4096 bytes), sliced array 1 (4-byte elements), whole
// buffer 0 (256 bytes), sliced buffer 1 (8-byte elements).
ParLayout mixedLayout() {
  ParLayout l;
  l.arrayCount = 2;
  l.arrayBytes[0] = 4096;
  l.arrayElemSize[0] = 4;
  l.arrayBytes[1] = 1 << 20;
  l.arrayElemSize[1] = 4;
  l.arrayHasFootprint[1] = true;
  l.globalCount = 2;
  l.globalBytes[0] = 256;
  l.globalElemSize[0] = 1;
  l.globalBytes[1] = 1 << 16;
  l.globalElemSize[1] = 8;
  l.globalHasFootprint[1] = true;
  return l;
}

TEST(DeviceBytesNeeded, WholeBytesPlusTilesTimesItemsTimesSlicedElements) {
  const ParLayout l = mixedLayout();
  EXPECT_EQ(deviceBytesNeeded(l, 1000, 3), 4352 + 3 * 1000 * 12);
  EXPECT_EQ(deviceBytesNeeded(l, 0, 0), 4352);
  EXPECT_EQ(tileSlicedBytes(l, 1000), 12000);
  EXPECT_EQ(tileSlicedBytes(l, 1000), deviceBytesNeeded(l, 1000, 1) - deviceBytesNeeded(l, 0, 0));
  EXPECT_EQ(deviceBytesNeeded(ParLayout(), 1000, 3), 0);
}

TEST(DeviceBytesNeeded, AHugeTileStopsAtTheTopAndNeverFits) {
  const ParLayout l = mixedLayout();
  EXPECT_EQ(deviceBytesNeeded(l, int64_t{1} << 62, 3), INT64_MAX);
  EXPECT_EQ(deviceBytesNeeded(l, INT64_MAX, INT64_MAX), INT64_MAX);
  EXPECT_EQ(tileSlicedBytes(l, int64_t{1} << 61), INT64_MAX);
  ParLayout wide = l;
  wide.arrayElemSize[1] = INT64_MAX;  // sliced element sizes that overflow their sum
  wide.globalElemSize[1] = INT64_MAX;
  EXPECT_EQ(deviceBytesNeeded(wide, 1, 1), INT64_MAX);
  MemoryWorker worker(uint64_t{8} << 30);
  int64_t free = 0;
  EXPECT_FALSE(deviceMemoryFits(worker, deviceBytesNeeded(l, int64_t{1} << 62, 3), free));
}

TEST(DeviceBytesNeeded, NegativeCountsCountAsNone) {
  const ParLayout l = mixedLayout();
  EXPECT_EQ(deviceBytesNeeded(l, -1000, 3), 4352);
  EXPECT_EQ(deviceBytesNeeded(l, 1000, -3), 4352);
  EXPECT_EQ(tileSlicedBytes(l, INT64_MIN), 0);
}

struct FitCase {
  const char* name;
  uint64_t workerFree;
  const char* freeMb;  // OTD_VRAM_FREE_MB, or none
  const char* ignore;  // OTD_VRAM_IGNORE, or none
  int64_t needed;
  bool fits;
  int64_t free;  // handed back
};

class Fit : public ::testing::TestWithParam<FitCase> {
 protected:
  void TearDown() override {
    unsetenv("OTD_VRAM_FREE_MB");
    unsetenv("OTD_VRAM_IGNORE");
  }
};

TEST_P(Fit, FollowsTheRulesInOrder) {
  const FitCase& c = GetParam();
  if (c.freeMb) setenv("OTD_VRAM_FREE_MB", c.freeMb, 1);
  if (c.ignore) setenv("OTD_VRAM_IGNORE", c.ignore, 1);
  MemoryWorker worker(c.workerFree);
  int64_t free = -5;
  EXPECT_EQ(deviceMemoryFits(worker, c.needed, free), c.fits);
  EXPECT_EQ(free, c.free);
}

constexpr int64_t kMb = 1 << 20;

const FitCase kFitCases[] = {
    {"less than free fits", 100 * kMb, nullptr, nullptr, 50 * kMb, true, 100 * kMb},
    {"exactly free fits", 100 * kMb, nullptr, nullptr, 100 * kMb, true, 100 * kMb},
    {"one byte more does not", 100 * kMb, nullptr, nullptr, 100 * kMb + 1, false, 100 * kMb},
    {"a worker that cannot tell fits anything", 0, nullptr, nullptr, INT64_MAX, true, 0},
    {"the override stands for the worker's figure", 100 * kMb, "25", nullptr, 30 * kMb, false,
     25 * kMb},
    {"the override's other characters are skipped", 0, "2x5", nullptr, 25 * kMb, true, 25 * kMb},
    {"an override of 0 is one byte, so a need of two is refused", 0, "0", nullptr, 2, false, 1},
    {"an override of 0 still fits one byte", 0, "0", nullptr, 1, true, 1},
    {"an override without digits is one byte too", 100 * kMb, "none", nullptr, 2, false, 1},
    {"an override past 64 bits stops at the top", 0, "99999999999999999999", nullptr, INT64_MAX,
     true, INT64_MAX},
    {"ignore fits whatever is needed", 10, nullptr, "1", 1 << 30, true, 10},
    {"ignore wins over the override", 0, "0", "yes", 1 << 30, true, 1},
    {"a worker's free figure above 2^63 counts as the top", UINT64_MAX, nullptr, nullptr, INT64_MAX,
     true, INT64_MAX},
};

INSTANTIATE_TEST_SUITE_P(Table, Fit, ::testing::ValuesIn(kFitCases), testing::RowName());

}  // namespace
}  // namespace ot
