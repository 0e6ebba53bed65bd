// The pings a server sent on one connection that the client has not
// answered yet, for the feed's send bound. Each ping carries the time it
// was sent, which the client's pong echoes; a pong answers that ping and
// every one before it, and comes only once the client has read every frame
// sent before the ping. So a client whose oldest unanswered ping is older
// than the bound has not taken its frames, however much the buffers
// between the two ends hold. Used by the thread that sends on the
// connection.
#pragma once

#include <cstdint>
#include <array>
#include <deque>
#include <span>

namespace ot {

class PingBacklog {
 public:
  void sent(int64_t atMicros);
  // A pong's payload: the sending time of the ping it answers, which
  // answers that ping and every one before it; a payload that is not the
  // time of a ping still unanswered answers none.
  void answered(std::span<const uint8_t> pongPayload);
  // False when a ping not answered was sent longer than limitMicros before now.
  bool keptUp(int64_t nowMicros, int64_t limitMicros) const;

 private:
  std::deque<int64_t> unanswered_;  // sending times, oldest first
};

// The ping payload for a sending time: 8 bytes, most significant first.
std::array<uint8_t, 8> pingPayload(int64_t atMicros);

}  // namespace ot
