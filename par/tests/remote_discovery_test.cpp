/*
 * Checks that remote discovery starts enabled and that switching it off is one-way and repeatable.
 */
#include "par/remote_discovery.h"

#include <gtest/gtest.h>

namespace ot {
namespace {

TEST(RemoteDiscoverySwitch, ClearAtStartAndStaysSetOnceSet) {
  EXPECT_FALSE(remoteDiscoveryOff());
  switchRemoteDiscoveryOff();
  EXPECT_TRUE(remoteDiscoveryOff());
  switchRemoteDiscoveryOff();
  EXPECT_TRUE(remoteDiscoveryOff());
}

}  // namespace
}  // namespace ot
