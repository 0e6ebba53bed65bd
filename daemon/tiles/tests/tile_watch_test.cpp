#include "daemon/tiles/tile_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "daemon/tiles/tests/watched_pass_loop.h"
#include "par/testing/fake_gpu_worker.h"
#include "runtime/testing/eventually.h"

namespace ot {
namespace {

using testing::eventually;

class TileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(queue);
    ASSERT_TRUE(watch);
    ASSERT_TRUE(worker->prepareBlock(block, {}, nullptr, 1024));
  }
  void TearDown() override {
    worker->releaseCompletion();
    if (watch) stopTileWatch(*watch);
    if (queue) closeEventQueue(*queue);
    worker->endBlock();  // as the connection's end steps do
  }

  // Issues a tile to the worker and hands it to the watch, as the
  // connection thread does.
  std::shared_ptr<ParTile> issueWatched(int64_t index) {
    auto tile = std::make_shared<ParTile>(index, index * 100, index * 100 + 100);
    EXPECT_TRUE(worker->issueTile(tile, block, {}, nullptr));
    queueWatchedTile(*watch, worker, tile);
    return tile;
  }

  // Whether the watch woke the queue since the last look.
  bool woken() { return waitEvents(*queue, 0); }

  ParChunk block;
  std::shared_ptr<FakeGpuWorker> worker = std::make_shared<FakeGpuWorker>();
  EventQueueRef queue = makeEventQueue();
  TileWatchRef watch = startTileWatch(queue);
};

TEST_F(TileWatchTest, ThreeQueuedTilesCountThreeAndBroadcastIdleOnce) {
  worker->holdCompletion();
  for (int64_t i = 0; i < 3; ++i) issueWatched(i);
  ASSERT_TRUE(eventually([&] { return worker->waitsInProgress() == 1; }));
  EXPECT_EQ(watch->describe(), "<ParTileWatch>(0, 1, 0)");
  EXPECT_EQ(takeFinishedCount(*watch), 0u);

  auto idle = std::async(std::launch::async, [&] { waitTileWatchIdle(*watch); });
  worker->completeTiles(1);
  ASSERT_TRUE(eventually([&] { return worker->waitedTiles().size() == 2; }));
  EXPECT_EQ(tileWatchIdleBroadcasts(*watch), 0u);  // two tiles still to wait for
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  worker->completeTiles(2);
  idle.get();

  EXPECT_EQ(watch->describe(), "<ParTileWatch>(3, 0, 0)");
  EXPECT_EQ(tileWatchIdleBroadcasts(*watch), 1u);
  EXPECT_EQ(worker->waitedTiles(), (std::vector<int64_t>{0, 1, 2}));  // in the order queued
  EXPECT_TRUE(woken());
  EXPECT_EQ(takeFinishedCount(*watch), 3u);
  EXPECT_EQ(takeFinishedCount(*watch), 0u);  // nothing finished in between
  for (int i = 0; i < 3; ++i) EXPECT_NE(worker->pollTile(), nullptr);  // the watch left them to poll
}

TEST_F(TileWatchTest, TakingTheCountTwiceGivesItThenZero) {
  issueWatched(0);
  waitTileWatchIdle(*watch);
  EXPECT_EQ(takeFinishedCount(*watch), 1u);
  EXPECT_EQ(takeFinishedCount(*watch), 0u);
  EXPECT_NE(worker->pollTile(), nullptr);
  issueWatched(1);
  issueWatched(2);
  waitTileWatchIdle(*watch);
  EXPECT_EQ(takeFinishedCount(*watch), 2u);
  EXPECT_EQ(takeFinishedCount(*watch), 0u);
}

TEST_F(TileWatchTest, IdleReturnsAtOnceWithNothingQueued) {
  waitTileWatchIdle(*watch);  // would hang otherwise
  EXPECT_EQ(watch->describe(), "<ParTileWatch>(0, 0, 0)");
  EXPECT_EQ(tileWatchIdleBroadcasts(*watch), 0u);
  EXPECT_FALSE(woken());
}

TEST_F(TileWatchTest, ATileNoLongerInFlightStillCountsAndWakes) {
  auto stranger = std::make_shared<ParTile>(7, 0, 10);  // never issued to the worker
  queueWatchedTile(*watch, worker, stranger);
  waitTileWatchIdle(*watch);
  EXPECT_EQ(worker->waitedTiles(), std::vector<int64_t>{7});
  EXPECT_EQ(takeFinishedCount(*watch), 1u);
  EXPECT_TRUE(woken());
}

// The connection thread is not asleep on its queue while the tile finishes:
// the watch leaves its wake for the next wait and writes nothing to the wake
// handle, so neither thread makes a system call for it.
TEST_F(TileWatchTest, ATileThatFinishesWhileTheConnectionIsAwakeWritesNoWake) {
  issueWatched(0);
  waitTileWatchIdle(*watch);
  pollfd handle{queue->wakeHandle(), POLLIN, 0};
  EXPECT_EQ(poll(&handle, 1, 0), 0) << "the watch wrote a wake for a connection that is awake";
  EXPECT_TRUE(woken()) << "the wake was lost";
  EXPECT_FALSE(woken());
  EXPECT_EQ(takeFinishedCount(*watch), 1u);
}

TEST_F(TileWatchTest, AStopWaitsForTheTilesStillQueuedThenEndsTheThread) {
  worker->holdCompletion();
  for (int64_t i = 0; i < 3; ++i) issueWatched(i);
  ASSERT_TRUE(eventually([&] { return worker->waitsInProgress() == 1; }));
  auto stop = std::async(std::launch::async, [&] { stopTileWatch(*watch); });
  // The stop is in its wait for the queued tiles, and stays there.
  ASSERT_TRUE(eventually([&] { return tileWatchIdleWaiters(*watch) == 1; }));
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(watch->describe(), "<ParTileWatch>(0, 1, 0)");
  worker->completeTiles(3);
  stop.get();
  EXPECT_EQ(worker->waitedTiles(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(watch->describe(), "<ParTileWatch>(3, 0, 1)");
  stopTileWatch(*watch);  // a second stop finds nothing to do
}

TEST(TileWatchStartTest, NoEventQueueGivesNoWatch) {
  EXPECT_EQ(startTileWatch(nullptr), nullptr);
}

// The connection thread's pass loop against the watch: issue up to the
// worker's depth, take the count, poll at most that many tiles, sleep on the
// event queue. Under ThreadSanitizer this runs waitTile on the watch thread
// beside issueTile and pollTile on the connection thread.
TEST_F(TileWatchTest, APassLoopCollectsEveryTileInOrder) {
  constexpr int64_t kTiles = 300;
  std::atomic<bool> done{false};
  std::thread device([&] {  // ends the device work of tiles as they come
    while (!done) {
      worker->completeTiles(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  worker->holdCompletion();
  std::vector<int64_t> collected = testing::runWatchedPassLoop(
      *watch, *queue, worker, kTiles,
      [](int64_t i) { return std::make_shared<ParTile>(i, i * 10, i * 10 + 10); },
      [&](const std::shared_ptr<ParTile>& tile) { return worker->issueTile(tile, block, {}, nullptr); });
  done = true;
  device.join();
  ASSERT_EQ(static_cast<int64_t>(collected.size()), kTiles);
  for (int64_t i = 0; i < kTiles; ++i) ASSERT_EQ(collected[i], i);
  EXPECT_EQ(worker->waitedTiles().size(), static_cast<size_t>(kTiles));
}

}  // namespace
}  // namespace ot
