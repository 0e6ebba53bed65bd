/*
 * Tests which IPv4 senders count as on the local link, checking `isOnLink` against hand-built
 * subnet lists and against subnets derived from interface address lists. `InterfaceList` builds a
 * chain of `ifaddrs` entries in the shape `getifaddrs` returns, so `subnetsOfInterfaces` can be
 * fed exact flag, mask and destination combinations without touching the kernel. Two tests then
 * read the real kernel list through `directlyConnectedSubnets`, one of them inside a private
 * network namespace after adding peer addresses with `ip`.
 */
#include "runtime/mdns/mdns_on_link.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "runtime/testing/private_network.h"

namespace ot {
namespace {

TEST(MdnsOnLink, AddressesInsideAnInterfaceSubnetOrTheLoopbackNetwork) {
  const std::vector<Ipv4Subnet> subnets{
      {{192, 168, 1, 10}, {255, 255, 255, 0}},
      {{10, 20, 0, 1}, {255, 255, 0, 0}},
      {{172, 16, 5, 9}, {255, 255, 255, 255}},
  };
  struct Case {
    Ipv4Address address;
    bool onLink;
  };
  for (const Case& c : {Case{{192, 168, 1, 77}, true}, Case{{192, 168, 1, 255}, true},
                        Case{{192, 168, 2, 77}, false}, Case{{10, 20, 200, 3}, true},
                        Case{{10, 21, 0, 1}, false}, Case{{172, 16, 5, 9}, true},
                        Case{{172, 16, 5, 8}, false}, Case{{127, 0, 0, 1}, true},
                        Case{{127, 200, 3, 4}, true}, Case{{8, 8, 8, 8}, false},
                        Case{{0, 0, 0, 0}, false}}) {
    // Each failing case is labelled with the address as dotted text.
    EXPECT_EQ(isOnLink(c.address, subnets), c.onLink) << ipv4Text(c.address);
  }
  // An empty list still leaves 127/8 on the link, but nothing else.
  EXPECT_TRUE(isOnLink({127, 0, 0, 1}, {}));
  EXPECT_FALSE(isOnLink({192, 168, 1, 77}, {}));
}

// An interface list as getifaddrs lays it out, built entry by entry.
class InterfaceList {
 public:
  // One address of an interface: its flags, address, netmask and the field
  // that holds the destination or broadcast address (none: null).
  void add(unsigned flags, Ipv4Address address, Ipv4Address mask,
           std::optional<Ipv4Address> destination) {
    // A deque never moves its existing elements on `emplace_back`, so the `ifa_next` pointers set
    // earlier stay valid; the new entry is value-initialised, so its `ifa_next` is null and ends
    // the chain.
    ifaddrs& entry = entries_.emplace_back();
    // The field is a non-const `char*`; the literal is only read through it.
    entry.ifa_name = const_cast<char*>("if0");
    entry.ifa_flags = flags;
    entry.ifa_addr = socketAddress(address);
    entry.ifa_netmask = socketAddress(mask);
    entry.ifa_dstaddr = destination ? socketAddress(*destination) : nullptr;
    // Links the previous last entry to the new one, so entries are walked in the order they were
    // added.
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
  }
  // An empty list yields null, the same end marker as a finished chain.
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  // The `sockaddr_in` is value-initialised, so its port and padding are zero; the address bytes
  // are copied in the order written, which is network byte order.
  sockaddr* socketAddress(const Ipv4Address& bytes) {
    sockaddr_in& in = addresses_.emplace_back();
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes.data(), bytes.size());
    return reinterpret_cast<sockaddr*>(&in);
  }
  std::deque<ifaddrs> entries_;        // stable addresses for the links
  // Also a deque, because every entry keeps raw pointers into it.
  std::deque<sockaddr_in> addresses_;
};

// A /32 mask, which covers a single address.
constexpr Ipv4Address kHostMask{255, 255, 255, 255};

TEST(MdnsOnLink, PointToPointPeersCountAndBroadcastAddressesDoNot) {
  struct Case {
    const char* what;
    unsigned flags;
    Ipv4Address address;
    Ipv4Address mask;
    std::optional<Ipv4Address> destination;
    Ipv4Address sender;
    bool onLink;
  } const cases[] = {
      {"the peer of a point-to-point link", IFF_UP | IFF_POINTOPOINT, {10, 80, 0, 1}, kHostMask,
       Ipv4Address{10, 80, 0, 2}, {10, 80, 0, 2}, true},
      {"beside the peer", IFF_UP | IFF_POINTOPOINT, {10, 80, 0, 1}, kHostMask,
       Ipv4Address{10, 80, 0, 2}, {10, 80, 0, 3}, false},
      {"a peer prefix of its own", IFF_UP | IFF_POINTOPOINT, {10, 80, 0, 1},
       {255, 255, 255, 0}, Ipv4Address{10, 90, 7, 0}, {10, 90, 7, 44}, true},
      {"beside an address whose netmask is its peer's prefix", IFF_UP | IFF_POINTOPOINT,
       {10, 80, 0, 1}, {255, 255, 255, 0}, Ipv4Address{10, 90, 7, 0}, {10, 80, 0, 77}, false},
      {"an address whose netmask is its peer's prefix, itself", IFF_UP | IFF_POINTOPOINT,
       {10, 80, 0, 1}, {255, 255, 255, 0}, Ipv4Address{10, 90, 7, 0}, {10, 80, 0, 1}, true},
      {"the peer of a /32 address on a broadcast interface", IFF_UP | IFF_BROADCAST,
       {203, 0, 113, 9}, kHostMask, Ipv4Address{203, 0, 113, 1}, {203, 0, 113, 1}, true},
      {"the peer of an address on an interface without broadcast", IFF_UP, {10, 77, 0, 1},
       kHostMask, Ipv4Address{10, 77, 0, 2}, {10, 77, 0, 2}, true},
      {"a /32 address with no peer: only itself", IFF_UP | IFF_BROADCAST, {203, 0, 113, 9},
       kHostMask, Ipv4Address{203, 0, 113, 9}, {203, 0, 113, 1}, false},
      {"a /32 point-to-point address with no peer", IFF_UP | IFF_POINTOPOINT, {10, 81, 0, 1},
       kHostMask, std::nullopt, {10, 81, 0, 2}, false},
      {"a broadcast address is no peer", IFF_UP | IFF_BROADCAST, {192, 168, 1, 10},
       {255, 255, 255, 0}, Ipv4Address{10, 0, 0, 255}, {10, 0, 0, 7}, false},
      {"the subnet itself", IFF_UP | IFF_BROADCAST, {192, 168, 1, 10}, {255, 255, 255, 0},
       Ipv4Address{192, 168, 1, 255}, {192, 168, 1, 77}, true},
      {"a peer 0.0.0.0 names nobody", IFF_UP | IFF_POINTOPOINT, {10, 82, 0, 1}, kHostMask,
       Ipv4Address{0, 0, 0, 0}, {0, 0, 0, 0}, false},
      {"an interface that is down", IFF_POINTOPOINT, {10, 80, 0, 1}, kHostMask,
       Ipv4Address{10, 80, 0, 2}, {10, 80, 0, 2}, false},
  };
  // Each case gets a fresh one-entry list, so no case can match through another's subnet.
  for (const Case& c : cases) {
    InterfaceList list;
    list.add(c.flags, c.address, c.mask, c.destination);
    EXPECT_EQ(isOnLink(c.sender, subnetsOfInterfaces(list.head())), c.onLink) << c.what;
  }
}

TEST(MdnsOnLink, EveryAddressOfTheListCounts) {
  InterfaceList list;
  list.add(IFF_UP | IFF_LOOPBACK, {127, 0, 0, 1}, {255, 0, 0, 0}, Ipv4Address{127, 0, 0, 1});
  list.add(IFF_UP | IFF_BROADCAST, {192, 168, 1, 10}, {255, 255, 255, 0},
           Ipv4Address{192, 168, 1, 255});
  list.add(IFF_UP | IFF_POINTOPOINT, {10, 80, 0, 1}, kHostMask, Ipv4Address{10, 80, 0, 2});
  const std::vector<Ipv4Subnet> subnets = subnetsOfInterfaces(list.head());
  EXPECT_EQ(subnets.size(), 4u) << "three addresses and one peer";
  EXPECT_TRUE(isOnLink({192, 168, 1, 20}, subnets));
  EXPECT_TRUE(isOnLink({10, 80, 0, 2}, subnets));
  EXPECT_FALSE(isOnLink({10, 80, 0, 9}, subnets));
  // A null list head yields no subnets at all.
  EXPECT_TRUE(subnetsOfInterfaces(nullptr).empty());
}

// The kernel's own list: an address with a peer on the loopback interface of
// a private network namespace (what "ip addr add A peer B" makes, as on a
// point-to-point or /32 link) puts the peer on the link, and only the peer.
TEST(MdnsOnLink, APeerAddedToAnInterfaceIsOnTheLink) {
  OT_ENTER_PRIVATE_NETWORK();
  // The sbin directories are appended to `PATH` so `ip` is found when run as an unprivileged path
  // lookup; `system` returns 0 only if the command succeeded.
  ASSERT_EQ(std::system("PATH=\"$PATH:/usr/sbin:/sbin\" "
                        "ip addr add 10.77.0.1 peer 10.77.0.2 dev lo"),
            0)
      << "ip (iproute2) adds the address";
  // With a prefix, it is the peer's side that the kernel routes over the
  // link: the address's own neighbours by number are not on it.
  ASSERT_EQ(std::system("PATH=\"$PATH:/usr/sbin:/sbin\" "
                        "ip addr add 10.80.0.1 peer 10.90.7.0/24 dev lo"),
            0);
  // Reads the kernel's list, in which the loopback interface now carries both peer addresses.
  const std::vector<Ipv4Subnet> subnets = directlyConnectedSubnets();
  EXPECT_TRUE(isOnLink({10, 77, 0, 2}, subnets));
  EXPECT_TRUE(isOnLink({10, 77, 0, 1}, subnets));
  EXPECT_FALSE(isOnLink({10, 77, 0, 3}, subnets));
  EXPECT_TRUE(isOnLink({10, 90, 7, 44}, subnets));
  EXPECT_FALSE(isOnLink({10, 80, 0, 77}, subnets));
}

TEST(MdnsOnLink, TheInterfaceListHoldsTheLoopback) {
  const std::vector<Ipv4Subnet> subnets = directlyConnectedSubnets();
  const bool loopback = std::any_of(subnets.begin(), subnets.end(), [](const Ipv4Subnet& s) {
    return s.address == Ipv4Address{127, 0, 0, 1} && s.mask == Ipv4Address{255, 0, 0, 0};
  });
  EXPECT_TRUE(loopback) << "lo is up with 127.0.0.1/8 on every Linux machine";
}

}  // namespace
}  // namespace ot
