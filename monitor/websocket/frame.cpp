#include "monitor/websocket/frame.h"

#include <cstring>

namespace ot {

std::vector<uint8_t> webSocketFrame(uint8_t opcode, const void* payload, uint32_t n,
                                    std::optional<uint32_t> maskKey) {
  std::vector<uint8_t> frame;
  frame.reserve(size_t{n} + 14);
  frame.push_back(static_cast<uint8_t>(0x80 | (opcode & 0x0f)));
  const uint8_t maskBit = maskKey ? 0x80 : 0;
  if (n < 126) {
    frame.push_back(static_cast<uint8_t>(maskBit | n));
  } else if (n < 65536) {
    frame.push_back(maskBit | 126);
    frame.push_back(static_cast<uint8_t>(n >> 8));
    frame.push_back(static_cast<uint8_t>(n));
  } else {
    frame.push_back(maskBit | 127);
    frame.insert(frame.end(), 4, 0);  // a 32-bit length fills only the low half
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(n >> shift));
  }
  const size_t start = frame.size() + (maskKey ? 4 : 0);
  if (maskKey) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(*maskKey >> shift));
  }
  frame.resize(start + n);
  if (n > 0) std::memcpy(frame.data() + start, payload, n);
  if (maskKey) {
    for (uint32_t i = 0; i < n; ++i) frame[start + i] ^= frame[start - 4 + i % 4];
  }
  return frame;
}

}  // namespace ot
