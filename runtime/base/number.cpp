/*
 * Converts a boxed number to an integer without undefined casts.
 */
#include "runtime/base/number.h"

#include <cmath>
#include <limits>

namespace ot {

int64_t integerFromDouble(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double, whereas INT64_MAX is not, so the test compares against 2^63.
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  // -2^63 itself passes and converts exactly to INT64_MIN.
  if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);  // in range: truncates toward zero
}

int64_t Number::integerValue() const {
  if (const double* floating = std::get_if<double>(&value)) return integerFromDouble(*floating);
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? 1 : 0;
  return std::get<int64_t>(value);
}

}  // namespace ot
