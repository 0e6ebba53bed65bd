// Whether an IPv4 address lies on a directly connected subnet: the loopback
// network or inside one of this machine's interface addresses and netmasks.
// The responder answers only such senders (RFC 6762 section 11), so a forged
// source address from off the link cannot turn it into a reflector.
// Pure functions plus one read of the interface list; callable from any thread.
#pragma once

#include <span>
#include <vector>

#include "runtime/mdns/mdns_packet.h"

namespace ot {

struct Ipv4Subnet {
  Ipv4Address address;
  Ipv4Address mask;
};

// The IPv4 address and netmask of every interface that is up, read now.
std::vector<Ipv4Subnet> directlyConnectedSubnets();

// True for 127.0.0.0/8 and for an address that shares the masked bits of one
// of the subnets.
bool isOnLink(const Ipv4Address& address, std::span<const Ipv4Subnet> subnets);

}  // namespace ot
