// Test helper: moves the calling thread, and the threads it starts later,
// into a network namespace of its own with only the loopback interface, up
// with multicast on and the multicast range 224.0.0.0/4 routed on it, so
// multicast tests never send a datagram off this machine. Call it from the
// test's own thread before it starts any other.
#pragma once

#include <string>

namespace ot::testing {

struct PrivateNetwork {
  enum Outcome { kReady, kUnavailable, kFailed } outcome;
  std::string message;  // why, unless ready
};

// The variable by which a run without privilege says it has no network
// namespaces; ignored under CI=true, where such a run always fails.
inline constexpr const char* kNoPrivateNetworkVariable = "OT_TEST_NO_PRIVATE_NETWORK";

// kUnavailable only where this system cannot make network namespaces (no
// privilege, no kernel support) and the run says so with
// OT_TEST_NO_PRIVATE_NETWORK=1 outside CI; kFailed with the reason where it
// cannot and says nothing, or runs under CI=true, or setting one up fails.
PrivateNetwork enterPrivateNetwork();

// Inside the private network: takes its loopback down, so that every packet
// on it is dropped without a word to either end, as a firewall that drops
// them would, or brings it up again (what was held back then flows). False
// when its flags could not be set.
bool setPrivateLoopbackUp(bool up);

}  // namespace ot::testing

// In a test body: skips when enterPrivateNetwork says kUnavailable (the run
// said it has no namespaces) and fails, with the reason, on any other
// outcome but kReady.
#define OT_ENTER_PRIVATE_NETWORK()                                              \
  do {                                                                          \
    const ::ot::testing::PrivateNetwork network = ::ot::testing::enterPrivateNetwork(); \
    if (network.outcome == ::ot::testing::PrivateNetwork::kUnavailable) {       \
      GTEST_SKIP() << network.message;                                          \
    }                                                                           \
    ASSERT_EQ(network.outcome, ::ot::testing::PrivateNetwork::kReady) << network.message; \
  } while (0)
