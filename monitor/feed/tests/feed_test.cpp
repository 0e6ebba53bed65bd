#include "monitor/feed/feed.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/net/socket_stream.h"
#include "monitor/testing/feed_client.h"
#include "monitor/testing/read_until_closed.h"
#include "monitor/websocket/handshake.h"
#include "runtime/base/clock.h"
#include "runtime/testing/accept_queue.h"
#include "runtime/testing/sanitizers.h"
#include "runtime/testing/eventually.h"

namespace ot {
namespace {

using testing::eventually;
using testing::FeedClient;

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A feed on a free port, run by a thread of the test's, over a state the
// test fills.
class FeedTest : public ::testing::Test {
 protected:
  void start(FeedLimits limits) {
    feed_->server = listenWebSocket(0);
    ASSERT_TRUE(feed_->server);
    feed_->limits = limits;
    port_ = socketLocalPort(*feed_->server->listener).value_or(0);
    thread_ = std::jthread([this](std::stop_token stop) { runFeed(state_, feed_, stop); });
  }
  std::unique_ptr<FeedClient> openClient() {
    std::unique_ptr<FeedClient> client = FeedClient::open(port_);
    EXPECT_TRUE(client);
    return client;
  }
  size_t clientCount() {
    std::lock_guard<Mutex> hold(feed_->clientsLock);
    return feed_->clients.size();
  }
  // Programs enough for a snapshot of about this many bytes.
  // Programs are added in batches sized from what the last one added, so
  // the snapshot is built a few times rather than once per program.
  void growSnapshot(size_t bytes) {
    size_t size = buildFeedJson(*state_).size();
    for (size_t batch = 1; size < bytes;) {
      for (size_t i = 0; i < batch; ++i) {
        MonProgram& program = *addProgram(*state_);
        std::lock_guard<Mutex> hold(state_->lock);
        program.block = std::string(40, 'b');
        for (int w = 0; w < 16; ++w) program.workers.push_back(std::string(40, 'a' + w));
      }
      const size_t grown = buildFeedJson(*state_).size();
      const size_t each = std::max<size_t>(1, (grown - size) / batch);
      size = grown;
      batch = size < bytes ? (bytes - size + each - 1) / each : 0;
    }
  }

  std::shared_ptr<MonitorState> state_ = std::make_shared<MonitorState>();
  std::shared_ptr<MonFeed> feed_ = std::make_shared<MonFeed>();
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST_F(FeedTest, EveryClientGetsTheSameSnapshotAsOneTextFrameEachCycle) {
  addNode(*state_, "gpu1", 7227);
  addProgram(*state_)->block = "saxpy\xFF";  // not UTF-8: still a valid frame
  start({.periodMs = 100});
  std::unique_ptr<FeedClient> first = openClient();
  std::unique_ptr<FeedClient> second = openClient();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return clientCount() == 2; }));
  // Both joined before the next cycle began: from then on they are in step.
  std::optional<std::string> a = first->nextText();
  std::optional<std::string> b = second->nextText();
  while (a && b && *a != *b) {
    if (nlohmann::json::parse(*a)["t"] < nlohmann::json::parse(*b)["t"]) {
      a = first->nextText();
    } else {
      b = second->nextText();
    }
  }
  int64_t lastT = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    const nlohmann::json snapshot = nlohmann::json::parse(*a);  // throws on anything but JSON
    EXPECT_EQ(snapshot["nodes"][0]["id"], "gpu1:7227");
    EXPECT_EQ(snapshot["programs"][0]["block"], "saxpy\xEF\xBF\xBD");
    EXPECT_GT(snapshot["t"].get<int64_t>(), lastT);
    lastT = snapshot["t"];
    a = first->nextText();
    b = second->nextText();
  }
}

TEST_F(FeedTest, AClientThatLeftIsDroppedAndTheOthersGoOn) {
  start({.periodMs = 50});
  std::unique_ptr<FeedClient> staying = openClient();
  std::unique_ptr<FeedClient> leaving = openClient();
  ASSERT_TRUE(staying && leaving);
  ASSERT_TRUE(eventually([&] { return clientCount() == 2; }));
  leaving.reset();  // the tab closed
  ASSERT_TRUE(eventually([&] { return clientCount() == 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(staying->nextText());
}

TEST_F(FeedTest, AClientThatStopsReadingCannotStallTheOthers) {
  growSnapshot(512 * 1024);
  // The reader, too, must take each snapshot and answer each ping within
  // the deadline: long enough that a reader slowed by a loaded machine is
  // kept, and short beside the twenty cycles a feed that waited it out in
  // every cycle would lose.
  constexpr int32_t kPeriodMs = 50;
  constexpr int32_t kDeadlineMs = 1000;
  start({.periodMs = kPeriodMs, .sendDeadlineMs = kDeadlineMs});
  std::unique_ptr<FeedClient> stalled = openClient();
  ASSERT_TRUE(stalled);
  // The stalled client takes in as little as the system lets it.
  const int small = 4096;
  setsockopt(stalled->socket().handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::unique_ptr<FeedClient> reader = openClient();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(eventually([&] { return clientCount() == 2; }));
  // Without a bound the feed would wait on the stalled client for good once
  // its buffers filled; with it, that client is dropped and the reader goes on.
  const int64_t start = monotonicMicros();
  int frames = 0;
  while (frames < 20 && reader->nextText(10000)) ++frames;
  EXPECT_EQ(frames, 20);
  EXPECT_TRUE(eventually([&] { return clientCount() == 1; }));
  // At most one cycle waited for the send bound (twenty would take 20 s).
  EXPECT_LT(monotonicMicros() - start, (20 * kPeriodMs + kDeadlineMs) * 1000 + 8'000'000);
  // The dropped client's connection is reset, not left to trickle the frame
  // it could not take into its small window.
  const int64_t closing = monotonicMicros();
  EXPECT_TRUE(stalled->closedWithin(10000));
  EXPECT_LT(monotonicMicros() - closing, 5'000'000);
}

// A page that reads at 1 MB/s, half what snapshots of 1 MB every 500 ms
// would need: it is sent the latest snapshot each time it has taken one,
// so it keeps its connection, and each snapshot it gets was built shortly
// before the one ahead of it was taken. Sent every snapshot, it would fall
// further behind at every cycle until the deadline dropped it, within
// about 3 s.
// At worst a snapshot is queued 0.5 s before the one ahead of it is taken,
// waits behind the 0.3 s the system holds of that one, and is read in 1 s:
// about 1.8 s; a loaded machine slows the reader further.
#ifdef OT_SANITIZED
constexpr int64_t kSlowReaderOldestMs = 4500;
#else
constexpr int64_t kSlowReaderOldestMs = 3000;
#endif

TEST_F(FeedTest, AClientSlowerThanTheFeedKeepsItsConnectionAndGetsTheLatestSnapshots) {
  growSnapshot(1 << 20);
  start({});
  std::unique_ptr<FeedClient> slow = openClient();
  ASSERT_TRUE(slow);
  slow->readAtMost(1 << 20);
  const int64_t begin = monotonicMicros();
  int frames = 0;
  int64_t oldestMs = 0;
  int64_t lastT = 0;
  size_t bytes = 0;
  while (monotonicMicros() - begin < 8'000'000) {
    const std::optional<std::string> text = slow->nextText(5000);
    ASSERT_TRUE(text) << "dropped after " << frames << " snapshots";
    // The snapshot opens with its clock ({"t":ms,...}); a full parse here
    // would slow the reader below its rate under a sanitizer.
    ASSERT_TRUE(text->starts_with("{\"t\":")) << text->substr(0, 40);
    const int64_t t = std::stoll(text->substr(5, 20));
    bytes = text->size();
    EXPECT_GT(t, lastT) << "a snapshot it had seen";
    lastT = t;
    // The first may have waited behind the handshake's own bytes.
    if (frames++ > 0) oldestMs = std::max(oldestMs, monotonicMicros() / 1000 - t);
  }
  std::printf("%zu-byte snapshots read at 1 MB/s: %d in 8 s, the oldest %lld ms old on arrival\n",
              bytes, frames, static_cast<long long>(oldestMs));
  EXPECT_GE(frames, 5);
  EXPECT_LT(oldestMs, kSlowReaderOldestMs);
  EXPECT_EQ(clientCount(), 1u);
}

// Clients that stall as soon as they are open, each opened again as soon as
// the feed drops it, beside one page that reads: the page's snapshots keep
// the feed's cadence however many stall. Snapshots of 1 MB (2,000 ended
// programs make one), which the system's buffers cannot hold for a stalled
// client; the feed's own 2 s deadline, which a feed that waited on a
// stalled client would add to a gap; a period of 250 ms, so the bound on a
// gap, 0.75 s, leaves a loaded machine half a second.
class StalledClientsTest : public FeedTest, public ::testing::WithParamInterface<int> {};

// ThreadSanitizer checks every byte of each 1 MB copy, send and receive,
// which adds a few hundred ms to a cycle's own work; a feed that waited on
// a stalled client would add the 2 s deadline.
#ifdef OT_THREAD_SANITIZER
constexpr int64_t kPageGapMaxMicros = 1'250'000;
#else
constexpr int64_t kPageGapMaxMicros = 750'000;
#endif

TEST_P(StalledClientsTest, AReadingPageKeepsTheCadence) {
  const int stalledCount = GetParam();
  growSnapshot(1 << 20);
  {
    std::lock_guard<Mutex> hold(state_->lock);
    for (const std::shared_ptr<MonProgram>& program : state_->programs) program->live = false;
  }
  start({.periodMs = 250});
  std::unique_ptr<FeedClient> page = openClient();
  ASSERT_TRUE(page && page->nextText());
  // The stalled ones take in as little as the system lets them.
  auto openStalled = [&] {
    std::unique_ptr<FeedClient> client = FeedClient::open(port_);
    if (!client) return client;
    const int small = 4096;
    setsockopt(client->socket().handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return client;
  };
  std::atomic<int> dropped{0};
  std::atomic<bool> allOpen{false};
  std::jthread stalling([&](std::stop_token stop) {
    std::vector<std::unique_ptr<FeedClient>> stalled;
    for (int i = 0; i < stalledCount; ++i) stalled.push_back(openStalled());
    allOpen = true;
    while (!stop.stop_requested()) {
      for (std::unique_ptr<FeedClient>& client : stalled) {
        if (client) {
          pollfd entry{client->socket().handle(), POLLRDHUP, 0};
          if (poll(&entry, 1, 0) != 1 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
          ++dropped;
        }
        client = openStalled();
      }
      sleepMilliseconds(20);
    }
  });
  ASSERT_TRUE(eventually([&] { return allOpen.load(); }));
  constexpr int64_t kWindowMicros = 6'000'000;
  ASSERT_TRUE(page->nextText());
  const int64_t begin = monotonicMicros();
  int64_t last = begin;
  int64_t largestGap = 0;
  int frames = 0;
  while (last - begin < kWindowMicros) {
    ASSERT_TRUE(page->nextText(10000)) << "the reading page was dropped after " << frames << " frames";
    const int64_t now = monotonicMicros();
    largestGap = std::max(largestGap, now - last);
    last = now;
    ++frames;
  }
  stalling.request_stop();
  stalling.join();
  std::printf("%zu-byte snapshots, %d stalled clients (%d drops): the page got %d frames in %.1f s, the largest "
              "gap %.2f s\n",
              feed_->snapshot.size(), stalledCount, dropped.load(), frames, (last - begin) / 1e6,
              largestGap / 1e6);
  // Every stalled client was dropped at least once: they did stall.
  EXPECT_GE(dropped.load(), stalledCount);
  EXPECT_LT(largestGap, kPageGapMaxMicros);
}

INSTANTIATE_TEST_SUITE_P(Stalled, StalledClientsTest, ::testing::Values(1, 4, 16));

// A raw upgrade request; what the feed answers before it closes.
std::string upgradeReply(uint16_t port) {
  SocketRef socket = connectSocket("127.0.0.1", port, 2000);
  if (!socket || !socketSendText(*socket, std::string(kUpgrade))) return "";
  return testing::readUntilClosed(*socket);
}

TEST_F(FeedTest, UpgradesPastTheCapAreRefusedWith503BeforeTheUpgrade) {
  start({.periodMs = 50, .clientsMax = 2});
  std::unique_ptr<FeedClient> first = openClient();
  std::unique_ptr<FeedClient> second = openClient();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return clientCount() == 2; }));
  EXPECT_EQ(upgradeReply(port_), std::string(kHandshakeBusy));
  EXPECT_EQ(clientCount(), 2u);
  EXPECT_TRUE(first->nextText());
  second.reset();
  ASSERT_TRUE(eventually([&] { return clientCount() == 1; }));
  std::unique_ptr<FeedClient> fourth = openClient();  // room again
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->nextText());
}

TEST_F(FeedTest, IdleClientsAreDroppedWhateverTheBuffersHoldSoAPageGetsIn) {
  // A small snapshot, as one daemon makes it: the buffers between the feed
  // and an idle client hold thousands of them before any send would block.
  addNode(*state_, "gpu1", 7227);
  start({.periodMs = 50, .sendDeadlineMs = 300});
  std::vector<std::unique_ptr<FeedClient>> idle;  // connected, never read
  for (int i = 0; i < 64; ++i) {
    idle.push_back(openClient());
    ASSERT_TRUE(idle.back());
  }
  // Within a bounded time every idle client has lost its place (each may
  // go as soon as its first ping is overdue, before the last one came).
  const int64_t opened = monotonicMicros();
  bool dropped = false;
  while (!dropped && monotonicMicros() - opened < 8'000'000) {
    dropped = clientCount() == 0;
    sleepMilliseconds(10);
  }
  const int64_t droppedAfter = monotonicMicros() - opened;
  std::printf("64 idle clients of %zu-byte snapshots all dropped %.2f s after the last came (send deadline 0.3 s)\n",
              feed_->snapshot.size(), droppedAfter / 1e6);
  ASSERT_TRUE(dropped) << clientCount() << " idle clients still held";
  std::unique_ptr<FeedClient> page = openClient();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->nextText());
  for (std::unique_ptr<FeedClient>& client : idle) EXPECT_TRUE(client->closedWithin(5000));
}

TEST_F(FeedTest, TricklingHandshakesDelayNoOther) {
  start({.periodMs = 50});
  // Each sends its head a byte at a time, every gap far under the byte wait.
  std::vector<SocketRef> trickling;
  for (int i = 0; i < 4; ++i) {
    trickling.push_back(connectSocket("127.0.0.1", port_, 2000));
    ASSERT_TRUE(trickling.back());
  }
  std::atomic<bool> done{false};
  std::jthread trickle([&] {
    for (size_t at = 0; at < kUpgrade.size() - 1 && !done; ++at) {
      for (const SocketRef& socket : trickling) (void)send(socket->handle(), &kUpgrade[at], 1, MSG_NOSIGNAL);
      sleepMilliseconds(50);
    }
  });
  // Every trickling head is being read: the feed has taken each connection,
  // and none has been answered (a feed reading fewer at once takes the last
  // only after answering the first).
  ASSERT_TRUE(eventually([&] {
    return testing::connectionsAwaitingAccept(*feed_->server->listener) == 0u &&
           std::none_of(trickling.begin(), trickling.end(), [](const SocketRef& s) { return waitReadable(*s, 0); });
  }));
  const int64_t begin = monotonicMicros();
  std::unique_ptr<FeedClient> page = openClient();
  const int64_t tookMs = (monotonicMicros() - begin) / 1000;
  done = true;
  ASSERT_TRUE(page);
  std::printf("a handshake beside 4 trickling ones answered in %lld ms\n", static_cast<long long>(tookMs));
  EXPECT_LT(tookMs, 4000);  // a trickling head takes over 6 s
  EXPECT_TRUE(page->nextText());
}

}  // namespace
}  // namespace ot
