// Test helper: texts of one content hash, for the tests of everything that
// finds texts by that hash and must still tell them apart. The hash takes
// its bytes in 16-byte blocks into two lanes (the first 8 bytes of each
// block into one, the last 8 into the other), and each lane's step over a
// block is invertible, so one block can be chosen to bring both lanes to
// any state, and 8 bytes one lane. Pure functions: any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ot::testing {

// `other` with one lane's 8 bytes of its 16-byte block number `block`
// (bytes 16 block + 8 lane up to 16 block + 8 lane + 8; lane 0 or 1)
// rewritten so that this lane leaves that block in the state `text` leaves
// it. The other lane is left as it is: when `other` differs from `text`
// before the block only in bytes of this lane, and the two are as long and
// equal after the rewritten bytes, the result has the content hash of
// `text`. `other` unchanged when it is not as long as `text` or has no
// such block.
inline std::string collidingLane(std::string_view text, std::string_view other, size_t block,
                                 int lane) {
  // The hash's own constants (runtime/base/content_hash.cpp).
  constexpr uint64_t kGolden = 0x9e3779b97f4a7c15;
  constexpr uint64_t kLaneStart = 0xc2b2ae3d27d4eb4f;
  constexpr uint64_t kFactors[2] = {0x9fb21c651e98df25, 0x9e6c63d0676a9a99};
  constexpr int kTurns[2] = {27, 31};
  std::string result(other);
  if (other.size() != text.size() || (block + 1) * 16 > other.size()) return result;

  auto word = [](std::string_view bytes, size_t at) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<uint8_t>(bytes[at + i]);
    return w;
  };
  // The lane after `blocks` blocks.
  auto laneAfter = [&](std::string_view bytes, size_t blocks) {
    uint64_t state = lane == 0 ? uint64_t{bytes.size()} ^ kGolden : kLaneStart;
    for (size_t b = 0; b < blocks; ++b) {
      state = std::rotl((state ^ word(bytes, 16 * b + 8 * lane)) * kFactors[lane], kTurns[lane]);
    }
    return state;
  };
  // An odd factor's inverse modulo 2^64, by Newton's iteration.
  auto inverse = [](uint64_t factor) {
    uint64_t x = factor;
    for (int i = 0; i < 6; ++i) x *= 2 - factor * x;
    return x;
  };
  const uint64_t wanted = laneAfter(text, block + 1);
  const uint64_t chosen =
      (std::rotr(wanted, kTurns[lane]) * inverse(kFactors[lane])) ^ laneAfter(other, block);
  for (int i = 0; i < 8; ++i) result[16 * block + 8 * lane + i] = static_cast<char>(chosen >> (8 * i));
  return result;
}

// `other` with its 16-byte block number `block` (bytes 16 block up to
// 16 block + 16) rewritten so that both lanes leave it in the state `text`
// leaves them: when the two are as long and their bytes after that block
// are equal, the result has the content hash of `text`, and it differs from
// `text` when `other` differs from it before the block. `other` unchanged
// when it is not as long as `text` or has no such block.
inline std::string collidingText(std::string_view text, std::string_view other, size_t block) {
  // Each lane's step reads only its own half of a block.
  return collidingLane(text, collidingLane(text, other, block, 0), block, 1);
}

}  // namespace ot::testing
