// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104): certificate fingerprints,
// the handshake's proof and its session token. Pure functions, callable from
// any number of threads at once; a Sha256 object belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ot {

using Sha256Digest = std::array<uint8_t, 32>;

// Incremental form: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  void update(const void* bytes, size_t length);
  Sha256Digest finish();

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_;  // bytes of the block not yet compressed
  size_t pendingLength_ = 0;
  uint64_t totalLength_ = 0;  // bytes seen so far
};

// The digest of the bytes, in one call.
Sha256Digest sha256(const void* bytes, size_t length);

// HMAC-SHA-256 of the message under the key; a key longer than 64 bytes is
// hashed first, as the RFC says.
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

}  // namespace ot
