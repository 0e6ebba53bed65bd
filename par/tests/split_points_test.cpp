#include "par/split_points.h"

#include <gtest/gtest.h>

#include <ostream>

#include <random>
#include <vector>

namespace ot {
namespace {

struct SplitCase {
  int64_t lo;
  int64_t items;
  int64_t parts;
  int parity;
  std::vector<int64_t> boundaries;
  friend std::ostream& operator<<(std::ostream& out, const SplitCase& c) {
    return out << c.lo << "+" << c.items << "/" << c.parts << " pairs " << c.parity;
  }
};

class SplitPointTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPointTable, BoundariesAsListed) {
  const SplitCase& c = GetParam();
  for (int64_t j = 0; j <= c.parts; ++j) {
    EXPECT_EQ(splitPoint(c.lo, c.items, j, c.parts, c.parity), c.boundaries[j]) << "j " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitPointTable,
    ::testing::Values(
        SplitCase{0, 7, 2, 0, {0, 4, 7}},           // pairs 0: 3 moves up
        SplitCase{0, 7, 2, 1, {0, 3, 7}},           // pairs 1: 3 is already odd
        SplitCase{0, 7, 2, -1, {0, 3, 7}},          // no pairs token
        SplitCase{0, 100, 6, -1, {0, 16, 33, 50, 66, 83, 100}},
        SplitCase{0, 10, 4, -1, {0, 2, 5, 7, 10}},  // the CPU worker's lanes
        SplitCase{0, 10, 4, 0, {0, 2, 6, 8, 10}},
        SplitCase{5, 10, 4, -1, {5, 7, 10, 12, 15}},
        SplitCase{-4, 4, 2, 0, {-4, -2, 0}},        // negative items keep their parity
        SplitCase{-3, 4, 2, 0, {-3, 0, 1}},
        SplitCase{0, 2, 2, 0, {0, 2, 2}},           // a part may become empty
        // items * j needs more than 64 bits: 3 * 2^61 items in 3 parts.
        SplitCase{0, 3 * (int64_t{1} << 61), 3, -1,
                  {0, int64_t{1} << 61, int64_t{1} << 62, 3 * (int64_t{1} << 61)}}));

// Over a random grid: boundaries never go down, stay in the range, and never
// split a pair of the parity.
TEST(SplitPoints, RandomGridKeepsOrderRangeAndPairs) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 20000; ++round) {
    int64_t parts = 1 + static_cast<int64_t>(random() % 64);
    int64_t items = parts + static_cast<int64_t>(random() % 5000);
    int64_t lo = static_cast<int64_t>(random() % 2001) - 1000;
    int parity = static_cast<int>(random() % 3) - 1;
    int64_t previous = lo;
    for (int64_t j = 0; j <= parts; ++j) {
      int64_t b = splitPoint(lo, items, j, parts, parity);
      ASSERT_GE(b, previous);
      ASSERT_LE(b, lo + items);
      if (j > 0 && j < parts && parity >= 0) {
        ASSERT_EQ((b ^ parity) & 1, 0) << b;
      }
      previous = b;
    }
    ASSERT_EQ(splitPoint(lo, items, 0, parts, parity), lo);
    ASSERT_EQ(splitPoint(lo, items, parts, parts, parity), lo + items);
  }
}

}  // namespace
}  // namespace ot
