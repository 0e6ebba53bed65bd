/*
 * Tests that doubles are turned into int64_t by truncating toward zero, with NaN mapped to 0 and
 * anything beyond the int64_t range clamped to the nearest limit. It also checks that
 * Number::integerValue applies the same rule for doubles and maps integers through unchanged and
 * booleans to 1 or 0.
 */
#include "runtime/base/number.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ot {
namespace {

// Clamping targets: kMax for values at or above 2^63, kMin for values below -2^63.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// 2^63 itself is one past kMax, so it clamps; the double just below it is 2^63 - 1024 =
// 9223372036854774784, which is exact and passes through.
TEST(IntegerFromDouble, GuardsEveryOutOfRangeValue) {
  struct Case {
    double value;
    int64_t expected;
  } cases[] = {
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {9223372036854775808.0, kMax},                        // 2^63
      {1e300, kMax},
      {std::nextafter(9223372036854775808.0, 0.0), 9223372036854774784},  // largest below 2^63
      {-9223372036854775808.0, kMin},                       // -2^63 itself is in range
      {std::nextafter(-9223372036854775808.0, -1e300), kMin},
      {-1e300, kMin},
      {1.9, 1},
      {-1.9, -1},
      {-0.5, 0},
      {0.0, 0},
  };
  // Streaming c.value names the failing input in the message.
  for (const Case& c : cases) EXPECT_EQ(integerFromDouble(c.value), c.expected) << c.value;
}

TEST(Number, IntegerValueOfEachKind) {
  EXPECT_EQ(Number{int64_t{-42}}.integerValue(), -42);
  EXPECT_EQ(Number{kMin}.integerValue(), kMin);
  // 2.75 truncates to 2, as in the fraction cases above.
  EXPECT_EQ(Number{2.75}.integerValue(), 2);
  EXPECT_EQ(Number{std::nan("")}.integerValue(), 0);
  EXPECT_EQ(Number{true}.integerValue(), 1);
  EXPECT_EQ(Number{false}.integerValue(), 0);
}

}  // namespace
}  // namespace ot
