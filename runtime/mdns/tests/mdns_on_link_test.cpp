#include "runtime/mdns/mdns_on_link.h"

#include <algorithm>

#include <gtest/gtest.h>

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
    EXPECT_EQ(isOnLink(c.address, subnets), c.onLink) << ipv4Text(c.address);
  }
  EXPECT_TRUE(isOnLink({127, 0, 0, 1}, {}));
  EXPECT_FALSE(isOnLink({192, 168, 1, 77}, {}));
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
