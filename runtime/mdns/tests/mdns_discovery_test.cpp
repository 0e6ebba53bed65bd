// The browse and the responder on real sockets, each test inside a network
// namespace of its own with only the loopback interface.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/base/clock.h"
#include "runtime/mdns/mdns_browse.h"
#include "runtime/mdns/mdns_responder.h"
#include "runtime/base/thread.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/private_network.h"
#include "runtime/testing/running_mdns_responder.h"

namespace ot {
namespace {

int64_t nowMs() { return monotonicMicros() / 1000; }

using RunningResponder = testing::RunningMdnsResponder;

class MdnsDiscovery : public ::testing::Test {
 protected:
  void SetUp() override { OT_ENTER_PRIVATE_NETWORK(); }

  // Browses and records how long it took.
  std::vector<MdnsService> discover(std::string_view pool, int32_t maxMs) {
    const int64_t start = nowMs();
    std::vector<MdnsService> found = discoverDaemons(pool, "1.0.4", 300, 200, maxMs);
    tookMs = nowMs() - start;
    return found;
  }

  int64_t tookMs = 0;
};

TEST_F(MdnsDiscovery, FindsAResponderWithItsPortAndPool) {
  RunningResponder responder(7227, "e2e-found");
  ASSERT_TRUE(responder.announced());
  const std::vector<MdnsService> found = discover("e2e-found", 2000);
  ASSERT_EQ(found.size(), 1u) << "both queries are answered; the duplicate is one entry";
  EXPECT_EQ(found[0].host, "127.0.0.1");
  EXPECT_EQ(found[0].port, 7227);
  EXPECT_EQ(found[0].pool, "e2e-found");
  EXPECT_GE(tookMs, 300) << "the minimum";
  EXPECT_LT(tookMs, 1500) << "ends by settling after the answers, not at the maximum";
}

TEST_F(MdnsDiscovery, AnotherPoolIsIgnoredAndTheWholeMaximumListened) {
  RunningResponder responder(7227, "e2e-other");
  ASSERT_TRUE(responder.announced());
  EXPECT_TRUE(discover("e2e-wanted", 2000).empty());
  EXPECT_GE(tookMs, 2000);
  EXPECT_LT(tookMs, 2300);
}

TEST_F(MdnsDiscovery, AnotherVersionIsIgnored) {
  RunningResponder newer(7301, "e2e-version", "1.0.5");
  RunningResponder current(7302, "e2e-version");
  ASSERT_TRUE(newer.announced());
  ASSERT_TRUE(current.announced());
  const std::vector<MdnsService> found = discover("e2e-version", 2000);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, 7302);
}

TEST_F(MdnsDiscovery, TwoRespondersGiveTwoEntries) {
  RunningResponder first(7227, "e2e-two");
  RunningResponder second(7228, "e2e-two");
  ASSERT_TRUE(first.announced());
  ASSERT_TRUE(second.announced());
  std::vector<MdnsService> found = discover("e2e-two", 2000);
  ASSERT_EQ(found.size(), 2u);
  std::sort(found.begin(), found.end(),
            [](const MdnsService& a, const MdnsService& b) { return a.port < b.port; });
  EXPECT_EQ(found[0].port, 7227);
  EXPECT_EQ(found[1].port, 7228);
  for (const MdnsService& service : found) EXPECT_EQ(service.host, "127.0.0.1");
}

TEST_F(MdnsDiscovery, NeverListensPastTheMaximum) {
  RunningResponder responder(7227, "e2e-short");
  ASSERT_TRUE(responder.announced());
  EXPECT_EQ(discover("e2e-short", 300).size(), 1u);
  EXPECT_GE(tookMs, 300);
  EXPECT_LT(tookMs, 300 + 150) << "the maximum plus one datagram's handling";
  EXPECT_TRUE(discover("e2e-nobody", 300).empty());
  EXPECT_LT(tookMs, 300 + 150);
}

TEST_F(MdnsDiscovery, APortTakenWithoutReuseIsLoggedOnce) {
  const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMdnsPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(holder);
    GTEST_SKIP() << "another program holds UDP port 5353 here";
  }
  MdnsResponder responder(7227, "e2e-taken", "1.0.4");
  ot::testing::CaptureStdout capture;
  runMdnsResponder(responder);  // returns at once
  EXPECT_EQ(capture.finish(), "otd: mdns: cannot open port 5353, not advertising\n");
  close(holder);
}

// The socket layer itself: a bound socket hears an empty datagram with its
// source, and a closed one neither sends nor receives.
TEST_F(MdnsDiscovery, SocketReceivesWithTheSourceAndClosesOnce) {
  const std::unique_ptr<MdnsSocket> bound = openMdnsSocket(true);
  const std::unique_ptr<MdnsSocket> sender = openMdnsSocket(false);
  ASSERT_TRUE(bound && sender);
  ASSERT_TRUE(sender->sendDatagram({}, kLoopbackAddress, kMdnsPort));
  std::vector<uint8_t> buffer(kMdnsDatagramMax);
  Ipv4Address source{};
  uint16_t sourcePort = 0;
  EXPECT_EQ(bound->receiveDatagram(buffer.data(), kMdnsDatagramMax, source, sourcePort, 1000), 0);
  EXPECT_EQ(source, kLoopbackAddress);
  EXPECT_NE(sourcePort, 0);
  EXPECT_EQ(bound->receiveDatagram(buffer.data(), kMdnsDatagramMax, source, sourcePort, 10), -1)
      << "nothing more came";

  const int handle = sender->handle();
  char open[40];
  snprintf(open, sizeof open, "<MdnsSocket>(%d, 1)", handle);
  EXPECT_EQ(sender->describe(), open);
  closeMdnsSocket(*sender);
  closeMdnsSocket(*sender);
  EXPECT_FALSE(sender->isOpen());
  EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the descriptor is closed";
  snprintf(open, sizeof open, "<MdnsSocket>(%d, 0)", handle);
  EXPECT_EQ(sender->describe(), open);
  EXPECT_FALSE(sender->sendDatagram(buffer, kLoopbackAddress, kMdnsPort));
  EXPECT_EQ(sender->receiveDatagram(buffer.data(), kMdnsDatagramMax, source, sourcePort, 10), -1);
}

}  // namespace
}  // namespace ot
