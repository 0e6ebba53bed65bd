/*
 * SHA-1 over a byte range: whole 64-byte blocks are compressed directly from the input, and the
 * remainder is copied into a zeroed tail buffer, padded and compressed as one or two more blocks.
 * sha1Block carries the five-word state between blocks. sha1 starts that state from the standard
 * initial words and finally writes it out big-endian.
 */
#include "monitor/websocket/sha1.h"

#include <bit>
#include <cstring>

namespace ot {
namespace {

constexpr size_t kBlock = 64;
constexpr Sha1State kInitial = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace

void sha1Block(Sha1State& state, const uint8_t* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    const uint8_t* p = block + 4 * t;
    // Each schedule word is read big-endian from four input bytes.
    w[t] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  // Expands the 16 message words to 80, each the XOR of four earlier words rotated left by one.
  for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // Eighty rounds in four groups of twenty, each group with its own mixing function and round
  // constant.
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      // Majority: each bit is set where at least two of b, c and d have it set.
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const uint32_t next = std::rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = next;
  }
  // The block's result is added into the incoming state, not stored over it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

Sha1Digest sha1(const void* bytes, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  Sha1State state = kInitial;
  // Rounded down to whole blocks: 130 bytes give 128 hashed here and 2 left for the tail.
  const size_t whole = length - length % kBlock;
  for (size_t at = 0; at < whole; at += kBlock) sha1Block(state, in + at);
  // The 0..63 bytes left, 0x80, zeros, and the bit count big-endian at the
  // end of the first block when fewer than 56 bytes were left, else of the
  // second.
  uint8_t tail[2 * kBlock] = {};
  const size_t left = length - whole;
  if (left > 0) std::memcpy(tail, in + whole, left);
  // Fits even when left is 63, because the tail holds two blocks.
  tail[left] = 0x80;
  // 55 left puts 0x80 at 55 and the count in bytes 56 to 63 of one block. 56 left pushes the count
  // into a second block. 64 bytes leave 0 here, giving a block of padding alone.
  const size_t tailLength = left < 56 ? kBlock : 2 * kBlock;
  const uint64_t bits = uint64_t{length} * 8;
  // The length in bits, least significant byte last: 64 bytes give 512, so the tail ends 0x02
  // 0x00.
  for (int i = 0; i < 8; ++i) tail[tailLength - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t at = 0; at < tailLength; at += kBlock) sha1Block(state, tail + at);
  Sha1Digest digest;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

}  // namespace ot
