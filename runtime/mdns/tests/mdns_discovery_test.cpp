// The browse and the responder on real sockets, each test inside a network
// namespace of its own with only the loopback interface.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include "runtime/base/clock.h"
#include "runtime/mdns/mdns_browse.h"
#include "runtime/mdns/mdns_responder.h"
#include "runtime/base/thread.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/command_output.h"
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

// Each browse listens its whole maximum; the quickest of three ends within
// one datagram's handling of it, so a busy machine's stall is not taken for
// listening on.
TEST_F(MdnsDiscovery, NeverListensPastTheMaximum) {
  RunningResponder responder(7227, "e2e-short");
  ASSERT_TRUE(responder.announced());
  for (std::string_view pool : {"e2e-short", "e2e-nobody"}) {
    int64_t quickest = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(discover(pool, 300).size(), pool == "e2e-short" ? 1u : 0u) << pool;
      EXPECT_GE(tookMs, 300) << pool;
      quickest = std::min(quickest, tookMs);
    }
    EXPECT_LT(quickest, 300 + 150) << pool << ": the maximum plus one datagram's handling";
  }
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

// A conventional resolver, as a user would try one: dig sends a one-shot
// query from a port of its own, takes the answer only when it echoes the
// query's ID and question, and calls it malformed when a record is off.
TEST_F(MdnsDiscovery, AConventionalResolverReadsTheRecords) {
  ASSERT_EQ(std::system("command -v dig >/dev/null"), 0)
      << "dig (Debian's bind9-dnsutils) is missing: tools/setup.sh installs it";
  RunningResponder responder(7227, "e2e-dig");
  ASSERT_TRUE(responder.announced());
  const std::string out = ot::testing::commandOutput(
      "dig +notcp +time=2 +tries=1 -p 5353 @127.0.0.1 _otd._tcp.local PTR 2>&1");
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("QUERY: 1, ANSWER: 3"), std::string::npos) << out;
  EXPECT_NE(out.find(";_otd._tcp.local.\t\tIN\tPTR"), std::string::npos)
      << "the question, echoed\n" << out;
  EXPECT_NE(out.find("_otd._tcp.local.\t10\tIN\tPTR\totd._otd._tcp.local."), std::string::npos)
      << out;
  EXPECT_NE(out.find("otd._otd._tcp.local.\t10\tIN\tSRV\t0 0 7227 otd.local."), std::string::npos)
      << out;
  EXPECT_NE(out.find("otd._otd._tcp.local.\t10\tIN\tTXT\t\"pool=e2e-dig\" \"ver=1.0.4\""),
            std::string::npos)
      << out;
  for (const char* trouble : {"malformed", "mismatch", "timed out", "no servers", "FORMERR"}) {
    EXPECT_EQ(out.find(trouble), std::string::npos) << trouble << "\n" << out;
  }
}

// One datagram with the IP TTL it arrived with (IP_RECVTTL must be on).
struct Arrived {
  std::vector<uint8_t> bytes;
  int ttl = -1;
};

std::optional<Arrived> receiveWithTtl(int handle, int waitMs) {
  pollfd entry{handle, POLLIN, 0};
  if (poll(&entry, 1, waitMs) != 1) return std::nullopt;
  Arrived arrived;
  arrived.bytes.resize(kMdnsDatagramMax);
  iovec io{arrived.bytes.data(), arrived.bytes.size()};
  alignas(cmsghdr) char control[64];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t length = recvmsg(handle, &message, 0);
  if (length < 0) return std::nullopt;
  arrived.bytes.resize(static_cast<size_t>(length));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      std::memcpy(&arrived.ttl, CMSG_DATA(c), sizeof arrived.ttl);
    }
  }
  return arrived;
}

// RFC 6762 section 11: answers go out with IP TTL 255, the announcement on
// the group and the unicast reply alike.
TEST_F(MdnsDiscovery, AnswersLeaveWithIpTtl255) {
  const int on = 1;
  const std::unique_ptr<MdnsSocket> group = openMdnsSocket(true);
  const std::unique_ptr<MdnsSocket> querier = openMdnsSocket(false);
  ASSERT_TRUE(group && querier);
  ASSERT_EQ(setsockopt(group->handle(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  ASSERT_EQ(setsockopt(querier->handle(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  RunningResponder responder(7227, "e2e-ttl");
  ASSERT_TRUE(responder.announced());

  std::optional<Arrived> announcement = receiveWithTtl(group->handle(), 1000);
  ASSERT_TRUE(announcement);
  EXPECT_EQ(announcement->bytes, buildServiceAnswer("otd", 7227, "e2e-ttl", "1.0.4"));
  EXPECT_EQ(announcement->ttl, 255);

  // To the group, as the browse asks: every socket on 5353 hears it, so the
  // responder does whoever else listens there.
  querier->sendMulticastOnLoopback();
  ASSERT_TRUE(querier->sendDatagram(buildServiceQuery(), kMdnsGroup, kMdnsPort));
  std::optional<Arrived> reply = receiveWithTtl(querier->handle(), 1000);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(parseServiceAnswer(reply->bytes, kLoopbackAddress, "1.0.4"));
  EXPECT_EQ(reply->ttl, 255);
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
