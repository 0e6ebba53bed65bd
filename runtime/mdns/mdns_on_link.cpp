#include "runtime/mdns/mdns_on_link.h"

#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace ot {
namespace {

constexpr Ipv4Address kHostMask{255, 255, 255, 255};

bool isIpv4(const sockaddr* address) {
  return address != nullptr && address->sa_family == AF_INET;
}

Ipv4Address addressOf(const sockaddr* address) {
  Ipv4Address bytes{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
  return bytes;
}

// getifaddrs puts an address's destination (its peer) and its broadcast
// address in one field. It is a peer on a point-to-point link; and where a
// broadcast address cannot be meant: under a /32 mask, or on an interface
// without broadcast. The address itself or 0.0.0.0 there names no peer.
std::optional<Ipv4Address> peerOf(const ifaddrs& entry, const Ipv4Address& address,
                                  const Ipv4Address& mask) {
  if (!isIpv4(entry.ifa_dstaddr)) return std::nullopt;
  const bool pointToPoint = (entry.ifa_flags & IFF_POINTOPOINT) != 0;
  const bool hostMask = mask == kHostMask;
  const bool broadcast = (entry.ifa_flags & IFF_BROADCAST) != 0;
  if (!pointToPoint && !hostMask && broadcast) return std::nullopt;
  const Ipv4Address peer = addressOf(entry.ifa_dstaddr);
  if (peer == address || peer == Ipv4Address{0, 0, 0, 0}) return std::nullopt;
  return peer;
}

}  // namespace

std::vector<Ipv4Subnet> directlyConnectedSubnets() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<Ipv4Subnet> subnets = subnetsOfInterfaces(list);
  freeifaddrs(list);
  return subnets;
}

std::vector<Ipv4Subnet> subnetsOfInterfaces(const ifaddrs* list) {
  std::vector<Ipv4Subnet> subnets;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (!isIpv4(entry->ifa_addr) || entry->ifa_netmask == nullptr || !(entry->ifa_flags & IFF_UP)) {
      continue;
    }
    const Ipv4Address address = addressOf(entry->ifa_addr);
    const Ipv4Address mask = addressOf(entry->ifa_netmask);
    // With a peer, the netmask is the peer's prefix (the one the kernel
    // routes over the link); the address itself is only itself there.
    if (const std::optional<Ipv4Address> peer = peerOf(*entry, address, mask)) {
      subnets.push_back({address, kHostMask});
      subnets.push_back({*peer, mask});
    } else {
      subnets.push_back({address, mask});
    }
  }
  return subnets;
}

bool isOnLink(const Ipv4Address& address, std::span<const Ipv4Subnet> subnets) {
  if (address[0] == 127) return true;
  for (const Ipv4Subnet& subnet : subnets) {
    bool inside = true;
    for (size_t i = 0; i < address.size(); ++i) {
      inside = inside && (address[i] & subnet.mask[i]) == (subnet.address[i] & subnet.mask[i]);
    }
    if (inside) return true;
  }
  return false;
}

}  // namespace ot
