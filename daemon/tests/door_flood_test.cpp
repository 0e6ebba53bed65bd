// Hostile peers that never authenticate fill the daemon's door (the table
// of connections on their way to authenticating) from several loopback
// addresses and come back as soon as they are dropped, against a daemon in
// this process over loopback TLS; programs from another address and from an
// attacker's own address still get in, each within a program's own waits.
// The table is made small (32 slots, the daemon's own 1 s before a stalled
// holder may be dropped) so that filling it twice over takes little time;
// the rules it follows do not depend on its size. 25 programs of each kind
// run at a time, so the bound on waiting connections is raised above them.
// Under the sanitizers every TLS handshake takes several times as long, and
// a program's own, slowed past the second a holder may stall, is dropped
// like a trickling peer's: the rows would measure the checker, so they run
// only in plain builds (the gate's rules are tested under every build in
// pre_auth_gate_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/testing/door_flood.h"
#include "daemon/tests/daemon_fixture.h"
#include "runtime/testing/sanitizers.h"

namespace ot {
namespace {

using testing::DoorFlood;
using testing::DoorFloodPlan;
using testing::DoorPeer;
using testing::ProgramLinks;
using Clock = std::chrono::steady_clock;

constexpr PreAuthLimits kTestDoor{.slots = 32, .waitingMax = 128, .stallMs = 1000, .waitMs = 10000};
constexpr char kOtherAddress[] = "127.0.0.100";

struct FloodCase {
  const char* name;
  DoorPeer peer;
  int32_t tables;     // peers: this many times the table's slots
  int32_t addresses;  // the flood's sources
  int32_t renewMs;    // 0: a peer holds its connection until dropped
};

class DoorFloodTest : public testing::DaemonTest {
 protected:
  // Programs from from(their number), `threads` at a time, `each` one
  // after another, each opening both links and closing them again; how
  // many got in.
  int programsIn(const std::function<std::string(int)>& from, int threads, int each) {
    std::atomic<int> in{0};
    std::vector<std::thread> programs;
    for (int t = 0; t < threads; ++t) {
      programs.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          std::optional<ProgramLinks> links = ProgramLinks::open(port(), "", from(t * each + i));
          if (!links) continue;
          ++in;
          links->control->close();
          links->results->close();
        }
      });
    }
    for (std::thread& program : programs) program.join();
    return in.load();
  }
  int programsIn(const std::string& from, int threads, int each) {
    return programsIn([&from](int) { return from; }, threads, each);
  }
};

class DoorFloodTable : public DoorFloodTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(DoorFloodTable, ProgramsFromAnotherAddressAndFromTheFloodsOwnGetIn) {
#ifdef OT_SANITIZED
  GTEST_SKIP() << "the sanitizers slow a program's handshake past a holder's stall";
#endif
  const FloodCase& c = GetParam();
  daemonState();
  daemon_->setPreAuthLimits(kTestDoor);
  // Silent peers renewed just before the first frame's deadline hold their
  // slots as long as the daemon lets them.
  if (c.renewMs > 0) daemonState().timeouts.firstFrameMs = c.renewMs + 100;
  start();
  const int32_t peers = c.tables * kTestDoor.slots;
  DoorFlood flood(port(), {.peer = c.peer, .peers = peers, .addresses = c.addresses, .renewMs = c.renewMs});
  const PreAuthGate& gate = daemon_->preAuthGate();
  const auto patience = Clock::now() + std::chrono::seconds(10);
  bool full = false;
  while (!full && Clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    full = gate.held() == kTestDoor.slots && gate.held() + gate.waiting() >= std::min(peers, kTestDoor.slots + 1);
  }
  EXPECT_TRUE(full) << "the flood fills the table: " << gate.held() << " held, " << gate.waiting()
                     << " waiting, " << flood.connections() << " connections made";

  std::atomic<int> fromOther{0};
  std::thread others([&] { fromOther = programsIn(kOtherAddress, 25, 4); });
  const int fromFlood = programsIn(DoorFlood::firstAddress(), 25, 4);
  others.join();
  EXPECT_GE(fromOther.load(), 95) << "of 100 programs from another address";
  EXPECT_GE(fromFlood, 95) << "of 100 programs from the flood's own address";
  EXPECT_GT(flood.connections(), static_cast<uint64_t>(peers)) << "the flood was dropped and came back";
  flood.stop();
  lines();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, DoorFloodTable,
    ::testing::Values(
        FloodCase{"SilentAfterHelloOneTableFromFourAddresses", DoorPeer::SilentAfterHello, 1, 4, 0},
        FloodCase{"SilentAfterHelloTwoTablesFromFourAddresses", DoorPeer::SilentAfterHello, 2, 4, 0},
        FloodCase{"SilentAfterHelloOneTableFromEightAddresses", DoorPeer::SilentAfterHello, 1, 8, 0},
        FloodCase{"SilentAfterHelloTwoTablesFromEightAddresses", DoorPeer::SilentAfterHello, 2, 8, 0},
        FloodCase{"TrickledOneTableFromFourAddresses", DoorPeer::TrickledHandshake, 1, 4, 0},
        FloodCase{"TrickledTwoTablesFromFourAddresses", DoorPeer::TrickledHandshake, 2, 4, 0},
        FloodCase{"TrickledOneTableFromEightAddresses", DoorPeer::TrickledHandshake, 1, 8, 0},
        FloodCase{"TrickledTwoTablesFromEightAddresses", DoorPeer::TrickledHandshake, 2, 8, 0},
        FloodCase{"SilentTcpOneTableFromOneAddressRenewed", DoorPeer::SilentTcp, 1, 1, 900},
        FloodCase{"SilentTcpTwoTablesFromOneAddressRenewed", DoorPeer::SilentTcp, 2, 1, 900},
        FloodCase{"SilentAfterHelloOneTableFromOneAddressRenewed", DoorPeer::SilentAfterHello, 1, 1, 900},
        FloodCase{"SilentAfterHelloTwoTablesFromOneAddressRenewed", DoorPeer::SilentAfterHello, 2, 1, 900}),
    [](const auto& info) { return std::string(info.param.name); });

// More sources than the table and the waiting list hold together, each of
// one TCP connection that comes back when closed: twice what the door holds
// (otd's own door, 768, meets a thousand in the benchmark). Each sends
// nothing, the first byte of a TLS record, or a whole ClientHello, and then
// stalls, or sends a whole ClientHello and trickles a byte every 150 ms once
// the daemon has replied. Programs, each from an address of its own, get in
// with their normal waits: a waiting program's ClientHello goes before what
// the flood sent, a peer whose first record stands still is closed before a
// newcomer, and under pressure a holder that owes the daemon bytes goes
// after pressureStallMs, its peer's bytes putting that off once at most, so
// a holder the daemon replied to goes within twice pressureStallMs of the
// reply (the middle one of those ended); when the waiting list is full of
// whole ClientHellos, newcomers wait in the listen queue. Before, past the
// waiting bound a peer that had sent a byte counted as heard from for good,
// and the program's fresh connection was the one closed; the holders, all
// stalled after their first bytes, went only at their 1 s stall, as the
// trickling ones did while any byte from a peer after the daemon's last
// counted as its answer (their programs still got in, in three times as
// long).
struct SourcesCase {
  const char* name;
  DoorPeer peer;
  bool replied;  // the daemon replies to the flood's peers (a ServerHello)
};

class DoorFloodSources : public DoorFloodTest, public ::testing::WithParamInterface<SourcesCase> {};

TEST_P(DoorFloodSources, ProgramsGetInPastSourcesOfOneStalledConnectionEach) {
#ifdef OT_SANITIZED
  GTEST_SKIP() << "the sanitizers slow a program's handshake past a holder's stall";
#endif
  constexpr PreAuthLimits kDoor{.slots = 32, .waitingMax = 32, .stallMs = 1000, .waitMs = 10000};
  constexpr int32_t kSources = 2 * (kDoor.slots + kDoor.waitingMax);
  daemonState();
  daemon_->setPreAuthLimits(kDoor);
  start();
  DoorFlood flood(port(), {.peer = GetParam().peer, .peers = kSources, .addresses = kSources});
  const PreAuthGate& gate = daemon_->preAuthGate();
  const auto patience = Clock::now() + std::chrono::seconds(10);
  // The flood's closed connections come back at once: the door is full
  // whenever looked at but for those on their way back.
  int32_t mostWaiting = 0;
  while (mostWaiting < kDoor.waitingMax && Clock::now() < patience) {
    mostWaiting = std::max(mostWaiting, gate.waiting());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mostWaiting, kDoor.waitingMax) << "the flood fills the waiting list";
  const int in = programsIn([](int n) { return "127.1.0." + std::to_string(1 + n); }, 25, 4);
  EXPECT_GE(in, 95) << "of 100 programs, each from an address of its own";
  std::fprintf(stderr, "[ figure ] %d of 100 programs in past %d sources of one %s connection each\n", in,
               kSources, GetParam().name);
  EXPECT_GT(flood.connections(), static_cast<uint64_t>(kSources)) << "the flood was closed and came back";
  flood.stop();
  std::vector<int32_t> afterReply = flood.closedAfterReplyMs();
  EXPECT_EQ(!afterReply.empty(), GetParam().replied) << "holders ended after the daemon's reply";
  if (!afterReply.empty()) {
    std::sort(afterReply.begin(), afterReply.end());
    const auto at = [&](double share) { return afterReply[static_cast<size_t>(share * (afterReply.size() - 1))]; };
    std::fprintf(stderr, "[ figure ] %zu ended after the daemon's reply, at %d / %d / %d ms (10th / 50th / 90th)\n",
                 afterReply.size(), at(0.1), at(0.5), at(0.9));
    EXPECT_LE(at(0.5), 2 * kDoor.pressureStallMs) << "a holder that owes goes within twice pressureStallMs";
  }
  lines();
}

INSTANTIATE_TEST_SUITE_P(Stalls, DoorFloodSources,
                         ::testing::Values(SourcesCase{"SilentTcp", DoorPeer::SilentTcp, false},
                                           SourcesCase{"OneByte", DoorPeer::OneByte, false},
                                           SourcesCase{"WholeClientHello", DoorPeer::WholeClientHello, true},
                                           SourcesCase{"TrickleAfterServerHello",
                                                       DoorPeer::TrickleAfterServerHello, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ot
