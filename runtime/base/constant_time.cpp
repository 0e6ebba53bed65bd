#include "runtime/base/constant_time.h"

namespace ot {

bool constantTimeEquals(const void* a, size_t aLength, const void* b, size_t bLength) {
  if (aLength != bLength) return false;
  // volatile keeps the compiler from turning the loop into an early-out compare.
  const volatile uint8_t* left = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* right = static_cast<const volatile uint8_t*>(b);
  uint8_t difference = 0;
  for (size_t i = 0; i < aLength; ++i) difference |= static_cast<uint8_t>(left[i] ^ right[i]);
  return difference == 0;
}

}  // namespace ot
