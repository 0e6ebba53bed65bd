// Little-endian loads from byte buffers: the one reader of the frame and
// field numbers and of the content hash's words. Pure functions on the
// caller's bytes; callable from any thread.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

namespace ot {

// The sizeof(T) bytes at p, least significant first; p needs no alignment.
// memcpy compiles to one load, so a hot loop pays nothing for it.
template <std::unsigned_integral T>
T loadLittleEndian(const uint8_t* p) {
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, sizeof value);
  } else {
    for (size_t i = 0; i < sizeof value; ++i) value |= static_cast<T>(T{p[i]} << (8 * i));
  }
  return value;
}

}  // namespace ot
