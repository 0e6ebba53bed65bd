/*
 * Computes SHA-256 with a Sha256 object that buffers input into 64-byte blocks. update fills
 * pending_ and passes each full block to compress, which mixes it into the eight state words.
 * finish feeds the padding and the bit length through update itself, so the last blocks take the
 * same path, then writes the state out big-endian. sha256 wraps one object for a single call;
 * hmacSha256 runs an inner and an outer object over the key padded to one block.
 */
#include "runtime/base/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ot {
namespace {

// The 64 per-round constants the standard fixes; round t of compress adds kRound[t].
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<uint32_t, 8> kInitial = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr size_t kBlock = 64;

// Words are read most significant byte first, as the standard orders them.
uint32_t loadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

Sha256::Sha256() : state_(kInitial), pending_{} {}

void Sha256::compress(const uint8_t* block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = loadBigEndian32(block + 4 * t);
  // Expands the block's 16 words into the 64-word schedule, one word per round.
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int t = 0; t < 64; ++t) {
    uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    uint32_t choose = (e & f) ^ (~e & g);
    uint32_t t1 = h + sum1 + choose + kRound[t] + w[t];
    uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = sum0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added onto the state rather than replacing it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::update(const void* bytes, size_t length) {
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  totalLength_ += length;
  // A partial block is topped up first. With 60 bytes pending and 10 arriving, 4 complete the
  // block and are compressed, and the other 6 stay pending.
  if (pendingLength_ > 0) {
    size_t take = std::min(length, kBlock - pendingLength_);
    std::memcpy(pending_.data() + pendingLength_, p, take);
    pendingLength_ += take;
    p += take;
    length -= take;
    if (pendingLength_ < kBlock) return;
    compress(pending_.data());
    pendingLength_ = 0;
  }
  // Whole blocks are compressed straight from the caller's memory without copying.
  for (; length >= kBlock; p += kBlock, length -= kBlock) compress(p);
  if (length > 0) std::memcpy(pending_.data(), p, length);
  pendingLength_ = length;
}

Sha256Digest Sha256::finish() {
  // The bit length is taken before padding, because the update calls below add to totalLength_.
  uint64_t bitLength = totalLength_ * 8;
  // 0x80, zeros up to 56 bytes within a block, then the bit length big-endian.
  uint8_t padding[kBlock + 8] = {0x80};
  // The padding brings the pending bytes to 56 within a block, leaving 8 bytes for the length.
  // With 10 pending, 46 bytes pad to 56 and the length ends one block. With 60 pending, 60 bytes
  // pad to 120 and the length ends a second block at 128.
  size_t padLength = (pendingLength_ < 56 ? 56 : 56 + kBlock) - pendingLength_;
  update(padding, padLength);
  uint8_t lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bitLength >> (56 - 8 * i));
  update(lengthBytes, 8);
  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

Sha256Digest sha256(const void* bytes, size_t length) {
  Sha256 hash;
  hash.update(bytes, length);
  return hash.finish();
}

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  uint8_t block[kBlock] = {};
  // A key longer than a block is replaced by its 32-byte digest, and the rest of the block stays
  // zero.
  if (key.size() > kBlock) {
    Sha256Digest keyDigest = sha256(key.data(), key.size());
    std::memcpy(block, keyDigest.data(), keyDigest.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t innerPad[kBlock], outerPad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    // Key block XOR 0x36 starts the inner hash and XOR 0x5c the outer, as RFC 2104 sets.
    innerPad[i] = block[i] ^ 0x36;
    outerPad[i] = block[i] ^ 0x5c;
  }
  Sha256 inner;
  inner.update(innerPad, kBlock);
  inner.update(message.data(), message.size());
  Sha256Digest innerDigest = inner.finish();
  Sha256 outer;
  outer.update(outerPad, kBlock);
  outer.update(innerDigest.data(), innerDigest.size());
  return outer.finish();
}

}  // namespace ot
