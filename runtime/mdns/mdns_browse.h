// The browse: finds the daemons of one pool on the local network by one
// multicast DNS query on the network and one on the loopback. It runs on the
// calling thread and blocks it; calls at once share nothing (each has its
// own socket) and take no lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/mdns/mdns_packet.h"
#include "runtime/mdns/mdns_socket.h"

namespace ot {

// The daemons of the pool with the version, in the order they first
// answered, one per host and port, with a 127.0.0.1 entry left out when
// another host answered with its port. Listens until start + maxMs; once an
// answer of the pool came, until the earlier of that and the later of (last
// such answer + settleMs) and (start + minMs). Empty when no socket can be
// made. Writes its "par: mdns: " report lines when OT_PAR_REPORT is set.
std::vector<MdnsService> discoverDaemons(std::string_view pool, std::string_view version,
                                         int32_t minMs, int32_t settleMs, int32_t maxMs);

// The same on a channel that is open already; closes it before returning.
std::vector<MdnsService> browseDaemons(MdnsChannel& channel, std::string_view pool,
                                       std::string_view version, int32_t minMs,
                                       int32_t settleMs, int32_t maxMs);

}  // namespace ot
