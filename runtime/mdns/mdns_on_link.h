// Whether an IPv4 address lies on a directly connected subnet: the loopback
// network, inside one of this machine's interface addresses and netmasks,
// or a point-to-point peer. The responder answers only such senders (RFC
// 6762 section 11), so a forged source address from off the link cannot
// turn it into a reflector.
// Pure functions plus one read of the interface list; callable from any thread.
#pragma once

#include <span>
#include <vector>

#include "runtime/mdns/mdns_packet.h"

struct ifaddrs;

namespace ot {

struct Ipv4Subnet {
  Ipv4Address address;
  Ipv4Address mask;
};

// The IPv4 address and netmask of every interface that is up, read now,
// and the peer of each point-to-point address (subnetsOfInterfaces).
std::vector<Ipv4Subnet> directlyConnectedSubnets();

// The same from an interface list as getifaddrs gives it. An address with a
// peer (a point-to-point link, or an address with a /32 mask or on an
// interface without broadcast that names another address as its
// destination) gives the peer with the netmask, which is then the prefix of
// the peer's side (what the kernel routes over the link), and the address
// alone: the peer sits outside the address's own subnet, yet is reached
// directly, and the address's neighbours by number are not.
std::vector<Ipv4Subnet> subnetsOfInterfaces(const ifaddrs* list);

// True for 127.0.0.0/8 and for an address that shares the masked bits of one
// of the subnets.
bool isOnLink(const Ipv4Address& address, std::span<const Ipv4Subnet> subnets);

}  // namespace ot
