#include "monitor/websocket/ping_backlog.h"

#include <algorithm>

namespace ot {

void PingBacklog::sent(int64_t payloadMicros, int64_t writtenMicros) {
  unanswered_.push_back({payloadMicros, writtenMicros});
}

void PingBacklog::answered(std::span<const uint8_t> pongPayload) {
  if (pongPayload.size() != 8) return;  // not an answer to one of our pings
  uint64_t value = 0;
  for (const uint8_t byte : pongPayload) value = value << 8 | byte;
  const int64_t sentMicros = static_cast<int64_t>(value);
  // Only the echo of a ping sent counts, so a pong cannot claim pings it
  // has not seen (a time later than any sent, say).
  const auto answer = std::find_if(unanswered_.begin(), unanswered_.end(),
                                   [sentMicros](const Ping& ping) { return ping.payloadMicros == sentMicros; });
  if (answer != unanswered_.end()) unanswered_.erase(unanswered_.begin(), answer + 1);
}

bool PingBacklog::keptUp(int64_t nowMicros, int64_t limitMicros) const {
  return unanswered_.empty() || nowMicros - unanswered_.front().writtenMicros <= limitMicros;
}

std::array<uint8_t, 8> pingPayload(int64_t atMicros) {
  std::array<uint8_t, 8> payload;
  const uint64_t value = static_cast<uint64_t>(atMicros);
  for (int i = 0; i < 8; ++i) payload[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return payload;
}

}  // namespace ot
