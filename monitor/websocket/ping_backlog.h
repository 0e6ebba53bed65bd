// The pings a server sent on one connection that the client has not
// answered yet, for the feed's send bound. Each ping carries the time its
// frame was queued, which the client's pong echoes; a pong answers that
// ping and every one before it, and comes only once the client has read
// every frame sent before the ping. A ping is awaited from when the socket
// took it, not from when it was queued behind a snapshot. So a client
// whose oldest unanswered ping was written longer ago than the bound has
// not taken its frames, however much the buffers between the two ends
// hold. Used by the thread that sends on the connection.
#pragma once

#include <cstdint>
#include <array>
#include <deque>
#include <span>

namespace ot {

class PingBacklog {
 public:
  // The ping that carries payloadMicros went out at writtenMicros.
  void sent(int64_t payloadMicros, int64_t writtenMicros);
  // A pong's payload: the sending time of the ping it answers, which
  // answers that ping and every one before it; a payload that is not the
  // time of a ping still unanswered answers none.
  void answered(std::span<const uint8_t> pongPayload);
  // False when a ping not answered was written longer than limitMicros before now.
  bool keptUp(int64_t nowMicros, int64_t limitMicros) const;

 private:
  struct Ping {
    int64_t payloadMicros;
    int64_t writtenMicros;
  };
  std::deque<Ping> unanswered_;  // oldest first
};

// The ping payload for a sending time: 8 bytes, most significant first.
std::array<uint8_t, 8> pingPayload(int64_t atMicros);

}  // namespace ot
