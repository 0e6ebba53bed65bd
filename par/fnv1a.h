// 32-bit FNV-1a over a NUL-terminated text, continuing from a start value;
// with kFnv1aOffsetBasis it is the standard hash. The daemon keys its slice
// cache with it. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ot {

inline constexpr uint32_t kFnv1aOffsetBasis = 2166136261u;

// Hashes the bytes of `text` before its first NUL.
constexpr uint32_t fnv1a32(std::string_view text, uint32_t seed) {
  uint32_t hash = seed;
  for (char c : text) {
    if (c == '\0') break;
    hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  }
  return hash;
}

}  // namespace ot
