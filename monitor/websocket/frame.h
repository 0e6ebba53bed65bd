// One complete, unfragmented WebSocket frame as the feed sends it (RFC 6455
// section 5.2):
//   1 byte      0x80 (FIN) | opcode (0..15)
//   1 byte      0x80 when masked | length code: n < 126 itself, 126, or 127
//   0, 2, 8     extended length, most significant byte first: 16 bits for
//               126 <= n < 65536, else 64 bits with the upper 4 bytes 0
//   0 or 4      masking key, most significant byte first, when masked
//   n           payload; masked, byte i is XORed with key byte i mod 4
// A pure function, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ot {

// The whole frame in one buffer; masked with the key when one is given.
std::vector<uint8_t> webSocketFrame(uint8_t opcode, const void* payload, uint32_t n,
                                    std::optional<uint32_t> maskKey);

}  // namespace ot
