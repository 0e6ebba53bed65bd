// Signed 64-bit arithmetic that stops at the ends of the range instead of
// wrapping: sizes and byte counts built from numbers a peer sent, where a
// wrapped sum could come out small or negative and pass a limit. Pure; any
// thread.
#pragma once

#include <cstdint>

namespace ot {

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return a < 0 ? INT64_MIN : INT64_MAX;
}

inline int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

// Adds bytes to total; false when the sum wrapped (total is then of no use).
inline bool addTo(int64_t& total, int64_t bytes) { return !__builtin_add_overflow(total, bytes, &total); }

}  // namespace ot
