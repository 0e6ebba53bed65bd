// The worker's own operations on a connected fake daemon: its figures and
// floor, orphans handed back in sending order, readiness with the heartbeat,
// the own-machine test, describe, and the name and figures read on another
// thread while the driving thread heartbeats and fails the worker.
#include "remote/remote_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "protocol/testing/raw_frames.h"
#include "remote/testing/fake_daemon.h"
#include "remote/testing/remote_worker_access.h"
#include "remote/tests/remote_fixture.h"
#include "runtime/base/host_facts.h"
#include "runtime/frame/frame_fields.h"
#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

using testing::CaptureStdout;
using testing::daemonHello;
using testing::FakeDaemon;
using testing::PayloadBuilder;
using testing::kTestTiming;

constexpr const char* kMachine = "remote-worker-test-machine";

class WorkerTest : public testing::RemoteTest {
 protected:
  void SetUp() override {
    // The machine identity is worked out once per process, so every test
    // here names the same one, before anything asks for it.
    setenv("OT_PAR_MACHINE", kMachine, 1);
    testing::RemoteTest::SetUp();
  }

  // A worker connected to the fake daemon, which is then idle.
  std::unique_ptr<ParRemoteWorker> connected(const Hello& hello = daemonHello()) {
    auto worker = std::make_unique<ParRemoteWorker>("127.0.0.1", port(), kTestTiming);
    auto daemonSide = std::async(std::launch::async, [&] { return daemon.serveOpening(hello); });
    name = worker->name();
    opened = daemonSide.get();
    return worker;
  }

  // The fake daemon's next control-link frame, if one comes within the time.
  std::optional<testing::ReceivedFrame> nextFrame(int32_t ms = 200) {
    return daemon.control().receive(ms);
  }

  FakeDaemon daemon{listener};
  std::string name;
  bool opened = false;
};

TEST_F(WorkerTest, ANewWorkerHasTheDefaultsAndNoLink) {
  ParRemoteWorker worker("127.0.0.1", 7227);
  EXPECT_EQ(worker.depth(), 3);
  EXPECT_EQ(worker.tileFloor(), 1024);
  EXPECT_EQ(worker.waitHandle(), -1);
  EXPECT_FALSE(worker.isLost());
  EXPECT_TRUE(worker.available());
  EXPECT_EQ(*worker.currentName(), "");
  EXPECT_EQ(worker.busyMicros(), 0);
  EXPECT_TRUE(worker.takeOrphanTiles().empty());
  uint64_t total = 1, free = 1;
  worker.deviceMemory(total, free);
  EXPECT_EQ(total + free, 0u);
  EXPECT_FALSE(worker.isGpu());
  EXPECT_EQ(worker.describe(),
            "<ParRemoteWorker>(7227, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1024, 0, 0, 0, 0, 0, 1, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0)");
}

TEST_F(WorkerTest, AConnectedWorkerKeepsItsNameFloorAndResultsHandle) {
  Hello hello = daemonHello();
  hello.floor = 1024;
  std::unique_ptr<ParRemoteWorker> worker = connected(hello);
  ASSERT_TRUE(opened);
  EXPECT_EQ(name, "remote:127.0.0.1:fake:gpu:0");
  EXPECT_EQ(worker->waitHandle(),
            streamSocketHandle(*RemoteWorkerAccess::resultsLink(*worker)));
  EXPECT_GE(worker->waitHandle(), 0);
  EXPECT_EQ(worker->tileFloor(), 1024);
  RemoteWorkerAccess::setLearnedFloor(*worker, 5120);
  EXPECT_EQ(worker->tileFloor(), 5120);
  RemoteWorkerAccess::setLearnedFloor(*worker, -1);
  EXPECT_EQ(worker->tileFloor(), 1024) << "signed comparison";
  // describe: the HELLO figures, cut to their low 16 bits (8 GiB is 0 there).
  EXPECT_EQ(worker->describe().rfind("<ParRemoteWorker>(" + portText() + ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1024, 1, ", 0), 0u)
      << worker->describe();
}

TEST_F(WorkerTest, FailureHandsTheTilesInFlightBackInSendingOrderOnce) {
  std::unique_ptr<ParRemoteWorker> worker = connected();
  ASSERT_TRUE(opened);
  std::vector<std::shared_ptr<ParTile>> sent;
  for (int64_t i = 0; i < 3; ++i) {
    sent.push_back(std::make_shared<ParTile>(i, i * 100, i * 100 + 100));
    RemoteWorkerAccess::putInFlight(*worker, sent.back());
  }
  CaptureStdout capture;
  EXPECT_FALSE(worker->failRemote("lost the results link"));
  EXPECT_EQ(capture.finish(), "par: remote 127.0.0.1: lost the results link\n");
  EXPECT_TRUE(worker->isLost());
  EXPECT_EQ(worker->name(), "");
  EXPECT_EQ(worker->waitHandle(), -1);
  EXPECT_EQ(RemoteWorkerAccess::tilesInFlight(*worker), 0);
  EXPECT_TRUE(daemon.control().closedWithin(2000));
  EXPECT_TRUE(daemon.results().closedWithin(2000));
  EXPECT_EQ(worker->takeOrphanTiles(), sent);
  EXPECT_TRUE(worker->takeOrphanTiles().empty());

  // A second failure with nothing in flight leaves what was handed back.
  RemoteWorkerAccess::putInFlight(*worker, sent[0]);
  worker->failRemote("first");
  worker->failRemote("second");
  EXPECT_EQ(worker->takeOrphanTiles(), std::vector<std::shared_ptr<ParTile>>{sent[0]});
  EXPECT_EQ(worker->vramTotal(), int64_t{8} << 30) << "the HELLO figures survive";
}

TEST_F(WorkerTest, ReadinessDrainsPongsAndSendsAHeartbeatOnlyAfterASecond) {
  std::unique_ptr<ParRemoteWorker> worker = connected();
  ASSERT_TRUE(opened);
  const int64_t lastPing = RemoteWorkerAccess::lastPingMicros(*worker);
  ASSERT_GT(lastPing, 0);

  // Within a second of the last PING: the waiting PONG is read, no PING goes.
  // Its SENT lies ahead of the clock, so it makes no round trip and the
  // measured one stays.
  const int64_t measured = worker->roundTripMicros();
  const auto ahead = static_cast<uint64_t>(monotonicMicros() + 10'000'000);
  ASSERT_TRUE(daemon.control().send(FrameKind::Pong, pongPayload(Pong{ahead, 0, 1, 7})));
  ASSERT_TRUE(streamWaitReadable(*RemoteWorkerAccess::controlLink(*worker), 2000));
  EXPECT_TRUE(worker->isUsable(lastPing + 1'000'000));
  EXPECT_EQ(worker->queued(), 7);
  EXPECT_EQ(worker->roundTripMicros(), measured);
  EXPECT_FALSE(nextFrame()) << "no heartbeat within the second";

  // Past it: one PING, whose PONG a later call reads.
  EXPECT_TRUE(worker->isUsable(lastPing + 1'000'001));
  std::optional<testing::ReceivedFrame> ping = nextFrame(2000);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->is(FrameKind::Ping));
  EXPECT_EQ(readPing(ping->payload).kind, 0);
  EXPECT_FALSE(findField(ping->payload, "PAD"));

  // A daemon that says it is not available.
  ASSERT_TRUE(daemon.control().send(FrameKind::Pong, pongPayload(Pong{0, 0, 0, 2})));
  ASSERT_TRUE(streamWaitReadable(*RemoteWorkerAccess::controlLink(*worker), 2000));
  EXPECT_FALSE(worker->isUsable(lastPing));
  EXPECT_FALSE(worker->available());
  EXPECT_FALSE(worker->isLost());
}

// A daemon that floods PONGs the worker never asked for, many to a write:
// a readiness check reads them for the stall limit at most, then fails the
// worker. (Should the flood run dry first, the check comes back sooner, the
// worker kept.)
TEST_F(WorkerTest, AFloodOfPongsDoesNotHoldTheReadinessCheck) {
  std::unique_ptr<ParRemoteWorker> worker = connected();
  ASSERT_TRUE(opened);
  const testing::Bytes one =
      testing::frameBytes(kindWord(FrameKind::Pong), pongPayload(Pong{0, 0, 1, 4}));
  testing::Bytes many;
  for (int n = 0; n < 4096; ++n) many.insert(many.end(), one.begin(), one.end());
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  auto flood = std::async(std::launch::async, [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (!stop && std::chrono::steady_clock::now() < end && daemon.control().sendRaw(many)) {
      ++writes;
    }
  });
  // A backlog first, so that the check does not find the link dry at once.
  const auto backlogBy = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (writes < 2 && std::chrono::steady_clock::now() < backlogBy) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  CaptureStdout capture;
  worker->isUsable(RemoteWorkerAccess::lastPingMicros(*worker));
  const auto took = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> lines = testing::linesStarting(capture.finish());
  const bool lost = worker->isLost();
  stop = true;
  worker.reset();  // the flood's writes fail once the links are closed
  flood.get();
  EXPECT_LT(took, std::chrono::milliseconds(kTestTiming.stallMs + 1000));
  if (lost) {
    EXPECT_EQ(lines, std::vector<std::string>{"par: remote 127.0.0.1: an unexpected frame mid-run"});
  }
  std::printf("a flood of PONGs: the check came back in %lld ms, the worker %s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              lost ? "failed" : "kept (the flood ran dry)");
}

TEST_F(WorkerTest, ARefusalStillDrainsPongsAndHeartbeatsButAnswersFalse) {
  std::unique_ptr<ParRemoteWorker> worker = connected();
  ASSERT_TRUE(opened);
  RemoteWorkerAccess::setRefused(*worker, true);
  ASSERT_TRUE(daemon.control().send(FrameKind::Pong, pongPayload(Pong{0, 0, 1, 9})));
  ASSERT_TRUE(streamWaitReadable(*RemoteWorkerAccess::controlLink(*worker), 2000));
  EXPECT_FALSE(worker->isUsable(RemoteWorkerAccess::lastPingMicros(*worker) + 2'000'000));
  EXPECT_EQ(worker->queued(), 9);
  std::optional<testing::ReceivedFrame> ping = nextFrame(2000);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->is(FrameKind::Ping));
  RemoteWorkerAccess::setRefused(*worker, false);
  EXPECT_TRUE(worker->isUsable(RemoteWorkerAccess::lastPingMicros(*worker)));
}

TEST_F(WorkerTest, AWrongResultAnswersFalseWithoutTouchingTheLinks) {
  std::unique_ptr<ParRemoteWorker> worker = connected();
  ASSERT_TRUE(opened);
  RemoteWorkerAccess::setWrongResult(*worker);
  ASSERT_TRUE(daemon.control().send(FrameKind::Pong, pongPayload(Pong{0, 0, 1, 5})));
  ASSERT_TRUE(streamWaitReadable(*RemoteWorkerAccess::controlLink(*worker), 2000));
  EXPECT_FALSE(worker->isUsable(RemoteWorkerAccess::lastPingMicros(*worker) + 5'000'000));
  EXPECT_EQ(worker->queued(), 0) << "the PONG was not read";
  EXPECT_FALSE(nextFrame()) << "no heartbeat was sent";
  EXPECT_TRUE(streamWaitReadable(*RemoteWorkerAccess::controlLink(*worker), 0))
      << "the PONG still waits";
}

TEST_F(WorkerTest, AFrameOtherThanAPongOrAClosedLinkFailsTheWorker) {
  std::unique_ptr<ParRemoteWorker> worker = connected();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(daemon.control().send(FrameKind::Answer, PayloadBuilder().u8("TAKEN", 1)));
  ASSERT_TRUE(streamWaitReadable(*RemoteWorkerAccess::controlLink(*worker), 2000));
  CaptureStdout capture;
  EXPECT_FALSE(worker->isUsable(RemoteWorkerAccess::lastPingMicros(*worker)));
  EXPECT_EQ(capture.finish(), "par: remote 127.0.0.1: an unexpected frame mid-run\n");
  EXPECT_TRUE(worker->isLost());
  EXPECT_FALSE(worker->isUsable(RemoteWorkerAccess::lastPingMicros(*worker))) << "closed links";
}

TEST_F(WorkerTest, TheOwnMachineIsTheDaemonsNonEmptyMachineEqualToThisOne) {
  ASSERT_EQ(machineId(), kMachine);
  struct Case {
    std::optional<std::string> machine;
    bool own;
  };
  for (const Case& c : {Case{kMachine, true}, Case{std::string(kMachine) + " ", false},
                        Case{"", false}, Case{std::nullopt, false}}) {
    Hello hello = daemonHello();
    hello.machine = c.machine;
    FakeDaemon each(listener);
    auto worker = std::make_unique<ParRemoteWorker>("127.0.0.1", port(), kTestTiming);
    auto daemonSide = std::async(std::launch::async, [&] { return each.serveOpening(hello); });
    EXPECT_EQ(worker->isOwnMachine(), c.own) << c.machine.value_or("(none)");
    EXPECT_TRUE(daemonSide.get());
    EXPECT_EQ(worker->name(), "remote:127.0.0.1:fake:gpu:0") << "the handshake ran once";
  }
}

TEST_F(WorkerTest, TheNameAndFiguresReadOnAnotherThreadSeeWholeValues) {
  std::unique_ptr<ParRemoteWorker> worker = connected();
  ASSERT_TRUE(opened);
  const std::string full = "remote:127.0.0.1:fake:gpu:0";
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  // The feed's reads, under no lock of the worker's.
  auto feed = std::async(std::launch::async, [&] {
    std::set<std::string> seen;
    int64_t figures = 0;
    for (; !stop.load(); ++reads) {
      seen.insert(worker->name());
      seen.insert(*worker->currentName());
      figures += worker->roundTripMicros() + worker->queued() + worker->available() +
                 worker->vramFree() + worker->lastPongMicros();
    }
    return std::make_pair(seen, figures);
  });
  while (reads.load() == 0) std::this_thread::yield();
  // The poller's heartbeats, answered, then a daemon that goes away.
  for (int beat = 0; beat < 20; ++beat) {
    ASSERT_TRUE(worker->sendPing(0, 0));
    ASSERT_TRUE(daemon.answerPing(1, static_cast<uint32_t>(beat)));
    ASSERT_TRUE(worker->awaitPong());
  }
  daemon.control().close();
  EXPECT_FALSE(worker->awaitPong());
  EXPECT_TRUE(worker->isLost());
  stop = true;
  auto [seen, figures] = feed.get();
  EXPECT_GT(figures, 0);
  for (const std::string& n : seen) EXPECT_TRUE(n.empty() || n == full) << n;
  EXPECT_TRUE(seen.count(full));
  EXPECT_EQ(worker->name(), "");
  EXPECT_EQ(worker->queued(), 19);
}

}  // namespace
}  // namespace ot
