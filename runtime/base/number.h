// Number: a boxed number (integer, floating value or boolean), as the
// monitor keeps counts in its maps. A value type; no shared state.
#pragma once

#include <cstdint>
#include <variant>

namespace ot {

// The integer form of a floating value: 0 for not-a-number, INT64_MAX at or
// above 2^63, INT64_MIN below -2^63, else truncated toward zero. (A plain
// cast of an out-of-range value is undefined behaviour.)
int64_t integerFromDouble(double value);

struct Number {
  std::variant<int64_t, double, bool> value;

  // The integer itself, integerFromDouble of a floating value, 0 or 1 for a
  // boolean.
  int64_t integerValue() const;
};

}  // namespace ot
