#include "par/config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdlib.h>

#include <string>

#include "par/block_records.h"
#include "par/chunk.h"
#include "par/fnv1a.h"
#include "par/system_memory.h"

namespace ot {
namespace {

struct TileCase {
  const char* value;
  int64_t megabytes;
  friend std::ostream& operator<<(std::ostream& out, const TileCase& c) { return out << '"' << c.value << '"'; }
};

class TileMegabytesTable : public ::testing::TestWithParam<TileCase> {};

TEST_P(TileMegabytesTable, ReadsDigitsOnly) {
  EXPECT_EQ(tileMegabytesFrom(GetParam().value), GetParam().megabytes) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Values, TileMegabytesTable,
                         ::testing::Values(TileCase{"64", 64}, TileCase{"1x6", 16}, TileCase{"0", 8},
                                           TileCase{"2048", 8}, TileCase{"abc", 8}, TileCase{"", 8},
                                           TileCase{"1024", 1024}, TileCase{"1025", 8},
                                           TileCase{"0001", 1}, TileCase{" 3 MB", 3},
                                           TileCase{"99999999999999999999999", 8}));

TEST(TileMegabytes, FirstCallFixesTheAnswer) {
  setenv("OT_PAR_TILE_MB", "32", 1);
  EXPECT_EQ(tileMegabytes(), 32);
  setenv("OT_PAR_TILE_MB", "4", 1);
  EXPECT_EQ(tileMegabytes(), 32);
  unsetenv("OT_PAR_TILE_MB");
}

struct GpuCase {
  const char* value;  // nullptr: unset
  int32_t choice;
  friend std::ostream& operator<<(std::ostream& out, const GpuCase& c) {
    return out << (c.value ? c.value : "(unset)");
  }
};

class GpuApiTable : public ::testing::TestWithParam<GpuCase> {};

TEST_P(GpuApiTable, ExactWordsOnly) {
  if (GetParam().value == nullptr) {
    unsetenv("OT_PAR_GPU");
  } else {
    setenv("OT_PAR_GPU", GetParam().value, 1);
  }
  EXPECT_EQ(gpuApiChoice(), GetParam().choice);
  unsetenv("OT_PAR_GPU");
}

INSTANTIATE_TEST_SUITE_P(Values, GpuApiTable,
                         ::testing::Values(GpuCase{"vulkan", kGpuApiVulkan},
                                           GpuCase{"cuda", kGpuApiCuda}, GpuCase{"CUDA", kGpuApiAny},
                                           GpuCase{"vulkan ", kGpuApiAny}, GpuCase{"", kGpuApiAny},
                                           GpuCase{nullptr, kGpuApiAny}));

TEST(Fnv1a, StandardVectorsAndSeedAndNul) {
  EXPECT_EQ(fnv1a32("", kFnv1aOffsetBasis), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a", kFnv1aOffsetBasis), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar", kFnv1aOffsetBasis), 0xbf9cf968u);
  // Continuing from a start value is hashing the concatenation.
  EXPECT_EQ(fnv1a32("bar", fnv1a32("foo", kFnv1aOffsetBasis)), 0xbf9cf968u);
  // The text ends at its first NUL.
  EXPECT_EQ(fnv1a32(std::string_view("foobar\0zz", 9), kFnv1aOffsetBasis), 0xbf9cf968u);
  // Bytes above 0x7f are hashed unsigned.
  EXPECT_EQ(fnv1a32("\xff", 0), 0xffu * 16777619u);
}

TEST(SystemMemory, ParsesMeminfo) {
  uint64_t total = 1;
  uint64_t available = 1;
  EXPECT_TRUE(parseMeminfo("MemTotal:       16318340 kB\nMemFree:          120 kB\n"
                           "MemAvailable:    8000000 kB\n",
                           total, available));
  EXPECT_EQ(total, uint64_t{16318340} * 1024);
  EXPECT_EQ(available, uint64_t{8000000} * 1024);
  // MemFree is not MemAvailable: without the latter the text is refused.
  EXPECT_FALSE(parseMeminfo("MemTotal: 10 kB\nMemFree: 5 kB\n", total, available));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(available, 0u);
  EXPECT_FALSE(parseMeminfo("MemTotal: kB\nMemAvailable: 5 kB\n", total, available));
}

TEST(SystemMemory, ThisMachineHasSome) {
  uint64_t total = 0;
  uint64_t available = 0;
  systemMemory(total, available);
  EXPECT_GT(total, uint64_t{1} << 26);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, total);
}

TEST(BlockRecords, OneRecordPerNameUpToSixtyFour) {
  std::vector<std::string> names;
  for (int i = 0; i < 66; ++i) names.push_back("block-" + std::to_string(i));
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(blockRecordIndex(names[i]), i);
  EXPECT_EQ(blockRecordIndex(names[64]), 63u);  // the 65th shares the last record
  EXPECT_EQ(blockRecordIndex(names[65]), 63u);
  std::string copy = names[5];  // the same bytes at another address
  EXPECT_EQ(blockRecordIndex(copy), 5u);
  EXPECT_EQ(blockRecordIndex(std::string_view("block-7\0tail", 12)), 7u);
  ParChunk base;  // named "par"; nothing marks a block serial
  EXPECT_FALSE(blockRunsSerially(base));
}

}  // namespace
}  // namespace ot
