// Test helper: texts of one content hash, for the tests of everything that
// finds texts by that hash and must still tell them apart. The hash takes
// its bytes in 16-byte blocks into two lanes, and each lane's step over a
// block is invertible, so one block can be chosen to bring both lanes to
// any state. Pure functions: any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ot::testing {

// `other` with its 16-byte block number `block` (bytes 16 block up to
// 16 block + 16) rewritten so that both lanes leave it in the state `text`
// leaves them: when the two are as long and their bytes after that block
// are equal, the result has the content hash of `text`, and it differs from
// `text` when `other` differs from it before the block. `other` unchanged
// when it is not as long as `text` or has no such block.
inline std::string collidingText(std::string_view text, std::string_view other, size_t block) {
  // The hash's own constants (runtime/base/content_hash.cpp).
  constexpr uint64_t kGolden = 0x9e3779b97f4a7c15;
  constexpr uint64_t kLaneStart = 0xc2b2ae3d27d4eb4f;
  constexpr uint64_t kFirstLaneFactor = 0x9fb21c651e98df25;
  constexpr uint64_t kSecondLaneFactor = 0x9e6c63d0676a9a99;
  std::string result(other);
  if (other.size() != text.size() || (block + 1) * 16 > other.size()) return result;

  auto word = [](std::string_view bytes, size_t at) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<uint8_t>(bytes[at + i]);
    return w;
  };
  // The lanes after `blocks` blocks.
  auto lanes = [&](std::string_view bytes, size_t blocks, uint64_t& h, uint64_t& a) {
    h = uint64_t{bytes.size()} ^ kGolden;
    a = kLaneStart;
    for (size_t b = 0; b < blocks; ++b) {
      h = std::rotl((h ^ word(bytes, 16 * b)) * kFirstLaneFactor, 27);
      a = std::rotl((a ^ word(bytes, 16 * b + 8)) * kSecondLaneFactor, 31);
    }
  };
  // An odd factor's inverse modulo 2^64, by Newton's iteration.
  auto inverse = [](uint64_t factor) {
    uint64_t x = factor;
    for (int i = 0; i < 6; ++i) x *= 2 - factor * x;
    return x;
  };
  uint64_t wantedH, wantedA, h, a;
  lanes(text, block + 1, wantedH, wantedA);
  lanes(other, block, h, a);
  const uint64_t first = (std::rotr(wantedH, 27) * inverse(kFirstLaneFactor)) ^ h;
  const uint64_t second = (std::rotr(wantedA, 31) * inverse(kSecondLaneFactor)) ^ a;
  for (int i = 0; i < 8; ++i) {
    result[16 * block + i] = static_cast<char>(first >> (8 * i));
    result[16 * block + 8 + i] = static_cast<char>(second >> (8 * i));
  }
  return result;
}

}  // namespace ot::testing
