// SHA-1 (FIPS 180-4), for the one place this system needs it: the accept
// value of the WebSocket opening handshake (RFC 6455). Not for anything that
// must resist collisions. Pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ot {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha1State = std::array<uint32_t, 5>;

// The state after compressing one 64-byte block into it.
void sha1Block(Sha1State& state, const uint8_t* block);

// The digest of the bytes: the five state words, most significant byte first.
Sha1Digest sha1(const void* bytes, size_t length);

}  // namespace ot
