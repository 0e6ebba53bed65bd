// The Vulkan worker's slice arithmetic, without a device: which elements a
// tile moves for a footprint (halos clamped, hostile footprints empty), the
// bytes a tile moves and the tile cap they give, and the checked copy every
// staging and slice transfer goes through.
#include "gpu/vulkan/vulkan_tile_slices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "runtime/testing/case_name.h"

namespace ot {
namespace {

struct SliceCase {
  const char* name;
  bool sliced;
  int64_t stride, begin, end;
  int64_t lo, hi;
  int64_t from, to;  // expected, in elements of a 100-element array
  friend void PrintTo(const SliceCase& c, std::ostream* out) { *out << c.name; }
};

const SliceCase kSlices[] = {
    {"one_element_per_item", true, 1, 0, 1, 10, 20, 10, 20},
    {"halo", true, 1, -1, 2, 10, 20, 9, 21},
    {"halo_clamped_at_the_start", true, 1, -1, 2, 0, 5, 0, 6},
    {"halo_clamped_at_the_end", true, 1, -1, 2, 95, 100, 94, 100},
    {"two_elements_per_item", true, 2, 0, 2, 3, 5, 6, 10},
    {"unsliced_moves_nothing", false, 0, 0, 0, 10, 20, 0, 0},
    {"stride_zero_is_one_fixed_range", true, 0, 2, 5, 10, 20, 2, 5},
    {"end_before_begin_is_empty", true, 0, 5, 2, 10, 20, 5, 5},
    {"negative_stride_is_empty", true, -1, 0, 1, 10, 20, 0, 0},
    {"past_the_array_is_empty", true, 1, 0, 1, 200, 300, 100, 100},
    {"overflow_saturates_to_empty", true, INT64_MAX, 0, 1, 2, 3, 100, 100},
    {"begin_overflow_saturates", true, 1, INT64_MIN, INT64_MAX, 5, 6, 0, 100},
};

class TileSliceTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(TileSliceTest, ClampsToTheArray) {
  const SliceCase& c = GetParam();
  VulkanBindingUse use;
  use.bytes = 100 * 4;
  use.elemSize = 4;
  use.sliced = c.sliced;
  use.stride = c.stride;
  use.begin = c.begin;
  use.end = c.end;
  VulkanSlice slice = tileSliceOf(use, c.lo, c.hi);
  EXPECT_EQ(slice.from, c.from);
  EXPECT_EQ(slice.to, c.to);
  EXPECT_EQ(slice.offset, c.from * 4);
  EXPECT_EQ(slice.bytes, (c.to - c.from) * 4);
  // No slice of a tile of that length holds more than the staging estimate.
  EXPECT_LE(slice.bytes, sliceBytesAtMost(use, c.hi - c.lo));
}

INSTANTIATE_TEST_SUITE_P(Footprints, TileSliceTest, ::testing::ValuesIn(kSlices),
                         testing::RowName());

TEST(TileSliceEstimate, IsTheFootprintOfATileClampedToTheBinding) {
  VulkanBindingUse use;
  use.bytes = 1000;
  use.elemSize = 4;
  use.sliced = true;
  use.stride = 1;
  use.begin = -1;
  use.end = 2;
  EXPECT_EQ(sliceBytesAtMost(use, 10), (10 + 2 + 1) * 4);
  EXPECT_EQ(sliceBytesAtMost(use, 1000000), 1000);
  use.begin = 5;
  use.end = 0;  // inverted: nothing, never a negative size
  EXPECT_EQ(sliceBytesAtMost(use, 2), 0);
  use.sliced = false;
  EXPECT_EQ(sliceBytesAtMost(use, 10), 0);
}

// A layout with one array of 4-byte elements (stride 2) and whatever global
// the case adds; the record holds the array's address.
ParLayout layoutWith(bool arrayReadOnly, bool arraySliced) {
  ParLayout l;
  l.argsSize = 32;
  l.arrayCount = 1;
  l.arrayPtrOffset[0] = 8;
  l.arrayBytes[0] = 4096;
  l.arrayElemSize[0] = 4;
  l.arrayReadOnly[0] = arrayReadOnly;
  l.arrayHasFootprint[0] = arraySliced;
  l.arrayStride[0] = 2;
  l.arrayBegin[0] = 0;
  l.arrayEnd[0] = 2;
  return l;
}

TEST(TileLength, FollowsTheBytesOneMoreItemMoves) {
  // Read-only: 8 bytes per item one way, so 8 MiB / 8.
  EXPECT_EQ(vulkanTileLength(layoutWith(true, true)), 1048576);
  // Read and written: both ways.
  EXPECT_EQ(vulkanTileLength(layoutWith(false, true)), 524288);
  // Nothing sliced moves nothing per item: no cap.
  EXPECT_EQ(vulkanTileLength(layoutWith(true, false)), 0);
  EXPECT_EQ(vulkanTileBytes(layoutWith(true, true), 0), 8);  // the footprint's own 2 elements

  // A global written only with one element per item goes one way.
  ParLayout l = layoutWith(true, false);
  l.globalCount = 1;
  l.globalAddress[0] = 0x1000;
  l.globalBytes[0] = 4096;
  l.globalElemSize[0] = 8;
  l.globalHasFootprint[0] = true;
  l.globalWriteOnly[0] = true;
  l.globalStride[0] = 1;
  l.globalEnd[0] = 1;
  EXPECT_EQ(vulkanTileLength(l), 1048576);
  l.globalStride[0] = 2;  // any other stride moves both ways
  EXPECT_EQ(vulkanTileLength(l), 262144);
}

TEST(BindingUses, ArraysFromTheRecordThenGlobals) {
  ParLayout l = layoutWith(false, true);
  l.globalCount = 1;
  l.globalAddress[0] = 0x5000;
  l.globalBytes[0] = 64;
  l.globalElemSize[0] = 8;
  l.globalHasFootprint[0] = true;
  l.globalWriteOnly[0] = true;
  l.globalStride[0] = 1;
  l.globalEnd[0] = 1;
  std::vector<uint8_t> record(32, 0);
  float array[4];
  float* address = array;
  std::memcpy(record.data() + 8, &address, sizeof address);
  std::array<VulkanBindingUse, kVulkanDataUses> uses;
  uint32_t count = 0;
  bindingUsesOf(record.data(), l, uses, count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(uses[0].host, reinterpret_cast<uint8_t*>(array));
  EXPECT_FALSE(uses[0].global);
  EXPECT_EQ(uses[0].directions(), 2);
  EXPECT_EQ(uses[1].host, reinterpret_cast<uint8_t*>(0x5000));
  EXPECT_TRUE(uses[1].global);
  EXPECT_TRUE(uses[1].sendsNothing());
  EXPECT_EQ(uses[1].directions(), 1);
  // An unsliced binding keeps no footprint, whatever the layout holds.
  l.arrayHasFootprint[0] = false;
  bindingUsesOf(record.data(), l, uses, count);
  EXPECT_EQ(uses[0].stride, 0);
  EXPECT_EQ(uses[0].end, 0);
}

struct CopyCase {
  const char* name;
  int64_t destinationOffset, sourceOffset, bytes;
  bool copies;
  friend void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }
};

const CopyCase kCopies[] = {
    {"inside_both", 4, 8, 8, true},
    {"to_the_last_byte", 8, 0, 8, true},
    {"nothing_at_the_end", 16, 16, 0, true},
    {"past_the_destination", 9, 0, 8, false},
    {"past_the_source", 0, 9, 8, false},
    {"negative_offset", -1, 0, 4, false},
    {"negative_length", 0, 0, -1, false},
    {"length_overflows", 8, 8, INT64_MAX, false},
};

class CopyInsideTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyInsideTest, CopiesOnlyWhenBothRangesFit) {
  const CopyCase& c = GetParam();
  std::vector<uint8_t> source(16), destination(16, 0);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> expected = destination;
  if (c.copies) {
    std::memcpy(expected.data() + c.destinationOffset, source.data() + c.sourceOffset,
                static_cast<size_t>(c.bytes));
  }
  EXPECT_EQ(copyInside(destination.data(), 16, c.destinationOffset, source.data(), 16,
                       c.sourceOffset, c.bytes),
            c.copies);
  EXPECT_EQ(destination, expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, CopyInsideTest, ::testing::ValuesIn(kCopies),
                         testing::RowName());

}  // namespace
}  // namespace ot
