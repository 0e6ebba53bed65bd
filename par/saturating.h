// Signed 64-bit arithmetic that saturates at the type's ends instead of
// overflowing, for sizes and offsets worked out from header figures that
// programs send. Pure functions: any thread.
#pragma once

#include <cstdint>

namespace ot {

inline int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return a < 0 ? INT64_MIN : INT64_MAX;
}

}  // namespace ot
