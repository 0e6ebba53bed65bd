// The one computation of a tile's slice, which the CUDA and Vulkan workers
// and both ends of a remote link share: every edge case of its clamping, in
// one table over a binding of 100 four-byte elements unless a row says
// otherwise.
#include "par/tile_slice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

#include "runtime/testing/case_name.h"

namespace ot {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct SliceCase {
  const char* name;
  TileFootprint footprint;
  int64_t lo, hi;
  int64_t first, end;  // what tileElements gives
  int64_t count;       // elements in the slice
  friend void PrintTo(const SliceCase& c, std::ostream* out) { *out << c.name; }
};

constexpr TileFootprint footprint(int64_t stride, int64_t begin, int64_t end) {
  return {400, 4, stride, begin, end};
}

const SliceCase kSlices[] = {
    {"one per item", footprint(1, 0, 1), 10, 20, 10, 20, 10},
    {"halo clamped below", footprint(1, -1, 2), 0, 5, 0, 6, 6},
    {"halo inside", footprint(1, -1, 2), 10, 20, 9, 21, 12},
    {"halo clamped above", footprint(1, -1, 2), 95, 100, 94, 100, 6},
    {"two per item", footprint(2, 0, 2), 3, 5, 6, 10, 4},
    {"past the end", footprint(1, 0, 1), 100, 120, 100, 100, 0},
    {"empty tile", footprint(1, 0, 1), 7, 7, 7, 7, 0},
    {"inverted tile", footprint(1, 0, 1), 9, 4, 9, 4, 0},
    {"inverted footprint", footprint(1, 3, 1), 10, 11, 13, 11, 0},
    {"stride zero: every item the same elements", footprint(0, 5, 8), 0, 1000, 5, 8, 3},
    {"negative stride runs backwards", footprint(-1, 50, 51), 0, 10, 50, 42, 0},
    {"stride times item past 64 bits", footprint(kMax, 0, 1), 3, 9, 100, 100, 0},
    {"begin far below, end inside", footprint(1, kMin, 1), 0, 4, 0, 4, 4},
    {"a sum that would wrap into the array", footprint(kMax, kMax, kMax), 1, 2, 100, 100, 0},
    {"hi at its least: hi - 1 needs 65 bits", footprint(1, 0, 1), 0, kMin, 0, 0, 0},
    {"a partial last element is not counted", {402, 4, 1, 0, 1}, 95, 105, 95, 100, 5},
    {"element size 0 holds nothing", {400, 0, 1, 0, 1}, 0, 10, 0, 0, 0},
    {"no bytes hold nothing", {0, 4, 1, 0, 1}, 0, 10, 0, 0, 0},
};

class TileSliceTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(TileSliceTest, ClampsEachEndToTheBinding) {
  const SliceCase& c = GetParam();
  TileElements elements = tileElements(c.footprint, c.lo, c.hi);
  EXPECT_EQ(elements.first, c.first);
  EXPECT_EQ(elements.end, c.end);
  EXPECT_EQ(elements.count(), c.count);
  EXPECT_EQ(elements.empty(), c.count == 0);
}

INSTANTIATE_TEST_SUITE_P(Slices, TileSliceTest, ::testing::ValuesIn(kSlices),
                         testing::RowName());

TEST(TileSliceOverlap, SharesAnElementOnlyWhenBothHoldOne) {
  EXPECT_TRUE(tileElementsOverlap({0, 101}, {100, 201}));  // a halo's one element
  EXPECT_FALSE(tileElementsOverlap({0, 100}, {100, 200}));  // adjacent
  EXPECT_TRUE(tileElementsOverlap({10, 20}, {0, 100}));    // inside
  EXPECT_FALSE(tileElementsOverlap({50, 50}, {0, 100}));   // empty
  EXPECT_FALSE(tileElementsOverlap({60, 40}, {0, 100}));   // crossed ends
}

}  // namespace
}  // namespace ot
