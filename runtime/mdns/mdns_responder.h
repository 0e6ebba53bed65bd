// The daemon's advertiser: announces the daemon once on the multicast group,
// then answers every query for the service type from a directly connected
// subnet by unicast: a querier on port 5353 with a copy of the same answer,
// any other (a one-shot querier, RFC 6762 6.7) with a conventional answer
// that echoes its ID and question. runMdnsResponder is the body
// of its own thread; the responder's fields are fixed before that thread
// starts, and stop is the one field another thread may set.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "runtime/mdns/mdns_socket.h"

namespace ot {

// How long each read waits before stop is looked at again.
inline constexpr int32_t kMdnsResponderWaitMs = 500;

struct MdnsResponder {
  MdnsResponder(uint16_t port, std::string pool, std::string version)
      : port(port), pool(std::move(pool)), version(std::move(version)) {}
  uint16_t port;          // the daemon's TCP port, sent in the SRV record
  std::string pool;       // sent as "pool="; "" when the daemon has none
  std::string version;    // sent as "ver="
  std::atomic<bool> stop{false};  // read before every wait; the daemon never sets it
  std::string describe() const;   // "<MdnsResponder>(port, stop)"
};

// Builds the answer once, opens UDP port 5353 and serves until stop. Each
// failure to start is one log line and a return: "otd: mdns: cannot open
// port 5353, not advertising", or a line for a pool name or version too
// long for its TXT string.
void runMdnsResponder(MdnsResponder& responder);

// The announcement and the answering loop on an open channel, which it
// closes when stop is set.
void serveMdnsQueries(MdnsChannel& channel, const MdnsResponder& responder,
                      std::span<const uint8_t> answer);

}  // namespace ot
