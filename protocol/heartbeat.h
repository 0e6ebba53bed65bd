// PING and PONG: the program's heartbeat and upload probe on the control
// link, and the daemon's answer with its availability and queue. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/catalogue.h"

namespace ot {

struct Ping {
  uint64_t sent = 0;  // the program's clock, microseconds
  uint8_t kind = kPingHeartbeat;
  uint32_t padBytes = 0;  // zero bytes of PAD; no PAD field when 0
};

// SENT, KIND, then PAD when padBytes > 0.
std::vector<uint8_t> pingPayload(const Ping& ping);
// SENT and KIND (defaults 0); PAD is never read, so padBytes stays 0.
Ping readPing(std::span<const uint8_t> payload);

struct Pong {
  uint64_t sent = 0;      // the PING's, echoed
  uint8_t kind = 0;       // the PING's, echoed
  uint8_t available = 1;  // the GPUs are free for this connection, outside the nimby window
  uint32_t queued = 0;    // this connection's tiles pending and in flight
};

std::vector<uint8_t> pongPayload(const Pong& pong);
Pong readPong(std::span<const uint8_t> payload);

}  // namespace ot
