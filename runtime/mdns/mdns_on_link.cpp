#include "runtime/mdns/mdns_on_link.h"

#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace ot {
namespace {

Ipv4Address addressOf(const sockaddr* address) {
  Ipv4Address bytes{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
  return bytes;
}

}  // namespace

std::vector<Ipv4Subnet> directlyConnectedSubnets() {
  std::vector<Ipv4Subnet> subnets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return subnets;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) {
      continue;
    }
    subnets.push_back({addressOf(entry->ifa_addr), addressOf(entry->ifa_netmask)});
  }
  freeifaddrs(list);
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
