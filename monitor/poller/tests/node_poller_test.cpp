#include "monitor/poller/node_poller.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/feed/feed_snapshot.h"
#include "protocol/heartbeat.h"
#include "remote/testing/fake_daemon.h"
#include "runtime/net/socket.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using testing::FakeDaemon;
using testing::ScriptedListener;

// The poller's clock, which the test moves.
std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

// Waits short enough for silent daemons, long enough for a loaded machine.
constexpr RemoteTiming kTiming{.connectMs = 3000, .replyMs = 1500, .stallMs = 1000};

// A poller over its own state, with a browse the test answers and counts;
// a fresh pin store and no pool secret (both set before any thread starts).
class NodePollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(settings_.path().empty());
    setenv("OTK_SETTINGS_DIR", settings_.path().c_str(), 1);
    unsetenv("OT_PAR_SECRET");
    unsetenv("OT_PAR_REPORT");
    fakeNow = 1'000'000;
    state_->poolName = "p1";
  }
  NodePoller poller() {
    PollerTiming timing;
    timing.remote = kTiming;
    timing.clock = fakeClock;
    timing.browse = [this](std::string_view pool) {
      ++browses_;
      browsedPool_ = std::string(pool);
      return answers_;
    };
    return NodePoller(state_, timing);
  }
  MonNode nodeCopy(size_t i) {
    std::lock_guard<Mutex> hold(state_->lock);
    return *state_->nodes.at(i);
  }
  nlohmann::json feedNode(size_t i) { return nlohmann::json::parse(buildFeedJson(*state_))["nodes"][i]; }

  testing::TemporaryDirectory settings_;
  std::shared_ptr<MonitorState> state_ = std::make_shared<MonitorState>();
  std::vector<MdnsService> answers_;
  int browses_ = 0;
  std::string browsedPool_;
};

TEST_F(NodePollerTest, BrowsesOnTheFirstPassThenOnlyWhenFiveSecondsHavePassed) {
  NodePoller p = poller();
  p.pass();
  EXPECT_EQ(browses_, 1);
  EXPECT_EQ(browsedPool_, "p1");
  fakeNow += 5'000'000;  // exactly 5 s: not yet
  p.pass();
  EXPECT_EQ(browses_, 1);
  fakeNow += 1;
  p.pass();
  EXPECT_EQ(browses_, 2);
  fakeNow += 4'999'999;
  p.pass();
  EXPECT_EQ(browses_, 2);
}

TEST_F(NodePollerTest, ADaemonGoesOnlineWithItsFiguresStaysOnlineByHeartbeatAndOfflineWhenItStops) {
  auto listener = std::make_unique<ScriptedListener>();
  ASSERT_TRUE(listener->ready());
  addNode(*state_, "127.0.0.1", listener->port());  // as -at does, before the first pass
  FakeDaemon daemon(*listener);
  auto opening = std::async(std::launch::async, [&] { return daemon.serveOpening(testing::daemonHello("box:gpu")); });
  NodePoller p = poller();
  p.pass();
  ASSERT_TRUE(opening.get());
  MonNode node = nodeCopy(0);
  EXPECT_TRUE(node.online);
  EXPECT_EQ(node.lastSeenMicros, fakeNow.load());
  nlohmann::json shown = feedNode(0);
  EXPECT_EQ(shown["name"], "remote:127.0.0.1:box:gpu");
  EXPECT_EQ(shown["online"], true);
  EXPECT_EQ(shown["available"], true);
  EXPECT_EQ(shown["vramFreeMb"], 6 * 1024);  // the fake HELLO's figures
  EXPECT_EQ(shown["ramTotalMb"], 32 * 1024);
  EXPECT_GT(shown["rttUs"].get<int64_t>(), 0);

  // A heartbeat on the same worker: the daemon now says it is busy.
  const std::shared_ptr<ParRemoteWorker> worker = node.worker;
  auto ping = std::async(std::launch::async, [&] { return daemon.answerPing(0, 0); });
  fakeNow += 1'000'000;
  p.pass();
  ASSERT_TRUE(ping.get());
  node = nodeCopy(0);
  EXPECT_EQ(node.worker, worker);
  EXPECT_TRUE(node.online);
  EXPECT_EQ(node.lastSeenMicros, fakeNow.load());
  EXPECT_EQ(feedNode(0)["available"], false);

  // The daemon stops: offline at the next pass, its last success and its
  // name kept; later passes try afresh and stay offline.
  const int64_t lastSeen = fakeNow.load();
  daemon.control().close();
  daemon.results().close();
  listener.reset();
  for (int pass = 0; pass < 2; ++pass) {
    fakeNow += 1'000'000;
    p.pass();
    node = nodeCopy(0);
    EXPECT_FALSE(node.online);
    EXPECT_EQ(node.lastSeenMicros, lastSeen);
    shown = feedNode(0);
    EXPECT_EQ(shown["online"], false);
    EXPECT_EQ(shown["name"], "remote:127.0.0.1:box:gpu");
  }
  EXPECT_NE(nodeCopy(0).worker, worker);
}

TEST_F(NodePollerTest, ADaemonTheBrowseFindsIsVisitedInTheSamePass) {
  ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  answers_ = {MdnsService{"127.0.0.1", listener.port(), "p1"}};
  FakeDaemon daemon(listener);
  auto opening = std::async(std::launch::async, [&] { return daemon.serveOpening(); });
  NodePoller p = poller();
  p.pass();
  ASSERT_TRUE(opening.get());
  ASSERT_EQ(state_->nodes.size(), 1u);
  EXPECT_EQ(nodeCopy(0).key, "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_TRUE(nodeCopy(0).online);
  // Found again by later browses, it stays one node.
  fakeNow += 6'000'000;
  auto ping = std::async(std::launch::async, [&] { return daemon.answerPing(); });
  p.pass();
  ASSERT_TRUE(ping.get());
  EXPECT_EQ(browses_, 2);
  EXPECT_EQ(state_->nodes.size(), 1u);
}

TEST_F(NodePollerTest, ADaemonThatDeclinesTheSecretStaysOfflineAndIsTriedEveryPass) {
  ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  addNode(*state_, "127.0.0.1", listener.port());
  FakeDaemon daemon(listener, "the daemon's secret");  // the monitor has none
  NodePoller p = poller();
  for (int pass = 0; pass < 2; ++pass) {
    auto opening = std::async(std::launch::async, [&] {
      return daemon.acceptControl() && daemon.greetControl(testing::daemonHello()) && !daemon.answerAuth();
    });
    p.pass();
    EXPECT_TRUE(opening.get()) << "pass " << pass << ": a fresh connection, declined";
    EXPECT_FALSE(nodeCopy(0).online);
    EXPECT_EQ(nodeCopy(0).lastSeenMicros, 0);
    EXPECT_EQ(feedNode(0)["name"], "127.0.0.1:" + std::to_string(listener.port()));
    fakeNow += 1'000'000;
  }
}

// Anyone on the link can announce daemons, and answer first. Past the cap
// a newcomer gets the place of an announced node that never answered once
// its check failed, never that of one that answered; and the names a
// browse lists try for places in turn, those that waited longest first,
// not in the order they answered: a daemon announced after 140 names that
// rotate at every browse is watched from the second browse. The monitor
// says once that the cap is met.
TEST_F(NodePollerTest, PastTheCapAnnouncedNamesTakeFreedPlacesInTurnAcrossBrowses) {
  // Port 1 refuses at once on every loopback address.
  const MdnsService steady{"127.0.9.9", 1, "p1"};
  const auto browse = [&steady](int round) {
    std::vector<MdnsService> answers;
    for (int i = 0; i < 140; ++i) {
      answers.push_back({"127.1." + std::to_string(round) + "." + std::to_string(i), 1, "p1"});
    }
    answers.push_back(steady);
    return answers;
  };
  const auto watched = [this](const std::string& key) {
    std::lock_guard<Mutex> hold(state_->lock);
    return std::any_of(state_->nodes.begin(), state_->nodes.end(), [&key](const auto& n) { return n->key == key; });
  };
  addNode(*state_, "127.0.0.1", 1);  // an -at node, not counted
  testing::CaptureStdout output;
  NodePoller p = poller();
  answers_ = browse(0);
  p.pass();
  EXPECT_EQ(state_->nodes.size(), kAnnouncedNodesMax + 1);
  EXPECT_FALSE(watched("127.0.9.9:1"));
  {
    std::lock_guard<Mutex> hold(state_->lock);
    state_->nodes[1]->answered = true;  // as if 127.1.0.0 had answered once
  }
  fakeNow += 6'000'000;  // the next pass browses again
  answers_ = browse(1);
  p.pass();
  const std::string printed = output.finish();
  EXPECT_EQ(browses_, 2);
  EXPECT_EQ(state_->nodes.size(), kAnnouncedNodesMax + 1);
  EXPECT_TRUE(watched("127.0.9.9:1")) << "the name that waited longest is watched first";
  EXPECT_TRUE(watched("127.1.0.0:1")) << "a node that answered keeps its place";
  EXPECT_FALSE(watched("127.1.0.1:1"));
  EXPECT_TRUE(watched("127.1.1.0:1"));
  const std::string line = "otwatch: multicast DNS announces more than " + std::to_string(kAnnouncedNodesMax) +
                           " daemons; past them, one is watched only in the place of one that never answered or has not "
                           "answered for 60 s\n";
  EXPECT_EQ(printed, line);
}

// A daemon that stalls fails its worker within the worker's waits, so the
// pass ends and the node shows offline instead of the poller freezing.
enum class Stall { SilentToPing, HalfAPong, UnreadProbe };

class StalledDaemon : public NodePollerTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledDaemon, FailsItsWorkerAndThePassGoesOn) {
  ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  addNode(*state_, "127.0.0.1", listener.port());
  addNode(*state_, "127.0.0.1", 1);  // a node after it, still visited
  FakeDaemon daemon(listener);
  std::promise<void> testDone;
  std::shared_future<void> released = testDone.get_future().share();
  const Stall stall = GetParam();
  auto served = std::async(std::launch::async, [&] {
    const bool opened = daemon.acceptControl() && daemon.greetControl(testing::daemonHello()) &&
                        daemon.answerAuth() && daemon.acceptResults() && daemon.answerResults() &&
                        daemon.answerPing();
    if (!opened) return false;
    if (stall == Stall::UnreadProbe) {
      released.wait();  // reads nothing more, the upload probe included
      return true;
    }
    if (!daemon.answerPing()) return false;  // the probe: the opening is over
    if (stall == Stall::HalfAPong) {
      const std::optional<testing::ReceivedFrame> ping = daemon.control().receive(5000);
      if (!ping) return false;
      const testing::Bytes whole = testing::frameBytes("PONG", pongPayload(Pong{}));
      daemon.control().sendRaw(std::span(whole).first(whole.size() - 3));
    }
    released.wait();
    return true;
  });
  NodePoller p = poller();
  p.pass();
  if (stall != Stall::UnreadProbe) {
    EXPECT_TRUE(nodeCopy(0).online);
    fakeNow += 1'000'000;
    p.pass();  // the heartbeat meets the stall
  }
  EXPECT_FALSE(nodeCopy(0).online);
  EXPECT_FALSE(nodeCopy(1).online);
  EXPECT_TRUE(nodeCopy(1).worker);  // the pass reached the node after it
  testDone.set_value();
  EXPECT_TRUE(served.get());
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledDaemon,
                         ::testing::Values(Stall::SilentToPing, Stall::HalfAPong, Stall::UnreadProbe));

// Nodes that accept TCP and then say nothing (anyone answering mDNS in the
// pool can add them) cost their own checks only: a real daemon listed after
// them is shown online, and offline once it stops, as soon as without them.
TEST_F(NodePollerTest, SilentNodesDelayNoOtherNode) {
  SocketRef silentA = listenSocket(0);  // never accepted: the backlog completes the connect
  SocketRef silentB = listenSocket(0);
  ASSERT_TRUE(silentA && silentB);
  addNode(*state_, "127.0.0.1", socketLocalPort(*silentA).value_or(0));
  addNode(*state_, "127.0.0.1", socketLocalPort(*silentB).value_or(0));
  auto listener = std::make_unique<ScriptedListener>();
  ASSERT_TRUE(listener->ready());
  addNode(*state_, "127.0.0.1", listener->port());
  FakeDaemon daemon(*listener);
  auto opening = std::async(std::launch::async, [&] { return daemon.serveOpening(); });
  NodePoller p = poller();
  const int64_t begin = monotonicMicros();
  p.startPass();
  ASSERT_TRUE(opening.get());
  ASSERT_TRUE(testing::eventually([&] { return nodeCopy(2).online; }));
  const int64_t onlineMs = (monotonicMicros() - begin) / 1000;

  daemon.control().close();
  daemon.results().close();
  listener.reset();
  const int64_t stopped = monotonicMicros();
  fakeNow += 1'000'000;
  p.startPass();  // the silent nodes' checks may still run: they are left to end
  ASSERT_TRUE(testing::eventually([&] { return !nodeCopy(2).online; }));
  const int64_t offlineMs = (monotonicMicros() - stopped) / 1000;
  std::printf("beside 2 silent nodes: a daemon online after %lld ms, offline %lld ms after it stopped\n",
              static_cast<long long>(onlineMs), static_cast<long long>(offlineMs));
  // One silent node's check lasts until the TLS handshake gives up (about
  // 10 s), so a bound of a few seconds tells concurrent checks from serial.
  EXPECT_LT(onlineMs, 5000);
  EXPECT_LT(offlineMs, 5000);
  // Their listeners gone, the silent nodes' checks end at once, offline.
  closeSocket(*silentA);
  closeSocket(*silentB);
  p.pass();
  EXPECT_FALSE(nodeCopy(0).online);
  EXPECT_FALSE(nodeCopy(1).online);
}

// With one place of each kind: a freed handshake place goes to the node
// that waited longest for its turn, not again to the silent node listed
// first, and an online node's heartbeats go on while a silent node's
// handshake holds the handshake place.
TEST_F(NodePollerTest, FreedPlacesGoToTheNodeWaitingLongestAndHeartbeatsHavePlacesOfTheirOwn) {
  SocketRef silent = listenSocket(0);  // its connections are accepted here and never answered
  ASSERT_TRUE(silent);
  addNode(*state_, "127.0.0.1", socketLocalPort(*silent).value_or(0));
  ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  addNode(*state_, "127.0.0.1", listener.port());
  FakeDaemon daemon(listener);
  PollerTiming timing;
  timing.remote = kTiming;
  timing.clock = fakeClock;
  timing.browse = [](std::string_view) { return std::vector<MdnsService>{}; };
  timing.handshakesMax = 1;
  timing.heartbeatsMax = 1;
  NodePoller p(state_, timing);

  p.startPass();  // both wait for their first turn: the first listed takes the place
  SocketRef held = acceptSocket(*silent, 5000);
  ASSERT_TRUE(held);
  closeSocket(*held);  // its handshake fails: the place is freed
  auto opening = std::async(std::launch::async, [&] { return daemon.serveOpening(); });
  bool silentAgain = false;
  for (int tries = 0; tries < 500 && !nodeCopy(1).worker && !silentAgain; ++tries) {
    fakeNow += 1'000'000;
    p.startPass();
    silentAgain = waitReadable(*silent, 20);
  }
  ASSERT_TRUE(opening.get());
  EXPECT_FALSE(silentAgain) << "the silent node had a second turn before the daemon had its first";
  ASSERT_TRUE(testing::eventually([&] { return nodeCopy(1).online; }));

  // The silent node's next turn holds the handshake place; the daemon's
  // heartbeats still come, pass after pass.
  for (int pass = 0; pass < 2; ++pass) {
    auto ping = std::async(std::launch::async, [&] { return daemon.answerPing(); });
    fakeNow += 1'000'000;
    p.startPass();
    if (pass == 0) {
      held = acceptSocket(*silent, 5000);
      ASSERT_TRUE(held);
    }
    EXPECT_TRUE(ping.get()) << "pass " << pass;
    ASSERT_TRUE(testing::eventually([&] { return nodeCopy(1).lastSeenMicros == fakeNow.load(); }));
    EXPECT_TRUE(nodeCopy(1).online);
  }
  closeSocket(*held);
}

}  // namespace
}  // namespace ot
