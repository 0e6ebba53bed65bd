// The tile watch over the Vulkan worker on the machine's device (lavapipe):
// the watch thread waits on the ring's fences while the connection thread
// issues and polls. Where a case needs the device to hold a tile, a latch
// in front of the fence wait holds the watch thread there, as the fake
// worker's latch does in tile_watch_test.cpp. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/tiles/tests/watched_pass_loop.h"
#include "daemon/tiles/tile_watch.h"
#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_entry_swap.h"
#include "gpu/vulkan/tests/vulkan_worker_fixtures.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "runtime/testing/eventually.h"

namespace ot {
namespace {

using testing::eventually;

// Holds unbounded fence waits (the watch thread's) until the test lets
// them through, one permit a wait; waits with a time-out pass at once.
class FenceLatch {
 public:
  // Lets every wait through and forgets the counts.
  void reset() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
    permits_ = waiting_ = passed_ = 0;
  }
  void hold() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = true;
  }
  void letThrough(int32_t waits) {
    std::lock_guard<std::mutex> guard(lock_);
    permits_ += waits;
    changed_.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  int32_t waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
  }
  int32_t passed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return passed_;
  }
  void enter() {
    std::unique_lock<std::mutex> guard(lock_);
    ++waiting_;
    changed_.wait(guard, [&] { return !held_ || permits_ > 0; });
    if (held_) --permits_;
    --waiting_;
    ++passed_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  int32_t permits_ = 0;
  int32_t waiting_ = 0;
  int32_t passed_ = 0;
};

FenceLatch latch;

VKAPI_ATTR VkResult VKAPI_CALL latchedWait(VkDevice device, uint32_t count, const VkFence* fences,
                                           VkBool32 all, uint64_t timeout) {
  if (timeout == UINT64_MAX) latch.enter();
  return OT_REAL_VULKAN_ENTRY(vkWaitForFences)(device, count, fences, all, timeout);
}

constexpr int64_t kTileItems = 1024;
constexpr int64_t kTiles = 300;

class TileWatchVulkanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OT_REQUIRE_VULKAN_DEVICE();
    latch.reset();
    waits.emplace(latchedWait);  // once the device is open
    ASSERT_TRUE(queue);
    ASSERT_TRUE(watch);
    x.ramp(1.0f, 0.0f);
    text = block.sourceText();
    layout = buildLayout(block, *worker->pickSource(text), 0, kItems, 0, kItems);
    ASSERT_TRUE(layout && worker->prepareBlock(block, text, &*layout, kTileItems));
  }
  void TearDown() override {
    latch.release();
    if (watch) stopTileWatch(*watch);
    if (queue) closeEventQueue(*queue);
    worker->drain();
    worker->endBlock();
  }

  // Issues tile `index` and hands it to the watch, as the connection thread does.
  std::shared_ptr<ParTile> issueWatched(int64_t index) {
    auto tile = std::make_shared<ParTile>(index, index * kTileItems, (index + 1) * kTileItems);
    EXPECT_TRUE(worker->issueTile(tile, block, text, &*layout));
    queueWatchedTile(*watch, worker, tile);
    return tile;
  }
  std::shared_ptr<ParTile> collect() {
    for (;;) {
      if (std::shared_ptr<ParTile> tile = worker->pollTile()) return tile;
      if (worker->isLost()) return nullptr;
      std::this_thread::yield();
    }
  }
  bool woken() { return waitEvents(*queue, 0); }

  static constexpr int64_t kItems = kTiles * kTileItems;
  testing::HostFloats x{kItems, testing::Memory::kHeap};
  testing::HostFloats y{kItems, testing::Memory::kHeap};
  testing::DoubleBlock block{x.data(), y.data(), kItems};
  SourceView text;
  std::optional<ParLayout> layout;
  std::shared_ptr<ParVulkanWorker> worker = std::make_shared<ParVulkanWorker>();
  std::optional<testing::SwappedEntry<&VulkanEntryPoints::vkWaitForFences>> waits;
  EventQueueRef queue = makeEventQueue();
  TileWatchRef watch = startTileWatch(queue);
};

TEST_F(TileWatchVulkanTest, ThreeQueuedTilesCountThreeAndBroadcastIdleOnce) {
  latch.hold();
  std::vector<std::shared_ptr<ParTile>> tiles;
  for (int64_t i = 0; i < 3; ++i) tiles.push_back(issueWatched(i));
  ASSERT_TRUE(eventually([&] { return latch.waiting() == 1; }));
  EXPECT_EQ(watch->describe(), "<ParTileWatch>(0, 1, 0)");
  EXPECT_EQ(takeFinishedCount(*watch), 0u);

  auto idle = std::async(std::launch::async, [&] { waitTileWatchIdle(*watch); });
  latch.letThrough(1);
  ASSERT_TRUE(eventually([&] { return latch.passed() == 1 && latch.waiting() == 1; }));
  EXPECT_EQ(tileWatchIdleBroadcasts(*watch), 0u);  // two tiles still to wait for
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  latch.letThrough(2);
  idle.get();

  EXPECT_EQ(watch->describe(), "<ParTileWatch>(3, 0, 0)");
  EXPECT_EQ(tileWatchIdleBroadcasts(*watch), 1u);
  EXPECT_TRUE(woken());
  EXPECT_EQ(takeFinishedCount(*watch), 3u);
  EXPECT_EQ(takeFinishedCount(*watch), 0u);
  for (const std::shared_ptr<ParTile>& tile : tiles) EXPECT_EQ(collect(), tile);  // left to poll
  for (int64_t i = 0; i < 3 * kTileItems; ++i) ASSERT_EQ(y.data()[i], 2.0f * x.data()[i]) << i;
}

TEST_F(TileWatchVulkanTest, TakingTheCountTwiceGivesItThenZero) {
  std::shared_ptr<ParTile> first = issueWatched(0);
  waitTileWatchIdle(*watch);
  EXPECT_EQ(takeFinishedCount(*watch), 1u);
  EXPECT_EQ(takeFinishedCount(*watch), 0u);
  EXPECT_EQ(collect(), first);
  issueWatched(1);
  issueWatched(2);
  waitTileWatchIdle(*watch);
  EXPECT_EQ(takeFinishedCount(*watch), 2u);
  EXPECT_EQ(takeFinishedCount(*watch), 0u);
}

TEST_F(TileWatchVulkanTest, ATileNoLongerInFlightStillCountsAndWakes) {
  std::shared_ptr<ParTile> tile = issueWatched(0);
  waitTileWatchIdle(*watch);
  ASSERT_EQ(collect(), tile);
  queueWatchedTile(*watch, worker, tile);  // completed: in no ring slot now
  waitTileWatchIdle(*watch);
  EXPECT_EQ(takeFinishedCount(*watch), 2u);
  EXPECT_TRUE(woken());
}

TEST_F(TileWatchVulkanTest, AStopWaitsForTheTilesStillQueuedThenEndsTheThread) {
  latch.hold();
  for (int64_t i = 0; i < 3; ++i) issueWatched(i);
  ASSERT_TRUE(eventually([&] { return latch.waiting() == 1; }));
  auto stop = std::async(std::launch::async, [&] { stopTileWatch(*watch); });
  // The stop is in its wait for the queued tiles, and stays there.
  ASSERT_TRUE(eventually([&] { return tileWatchIdleWaiters(*watch) == 1; }));
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  latch.letThrough(3);
  stop.get();
  EXPECT_EQ(latch.passed(), 3);
  EXPECT_EQ(watch->describe(), "<ParTileWatch>(3, 0, 1)");
  stopTileWatch(*watch);  // a second stop finds nothing to do
}

// The connection thread's pass loop against the watch: issue up to the
// worker's depth, take the count, poll at most that many tiles, sleep on the
// event queue. The watch thread's waitTile runs beside issueTile and
// pollTile on the same worker.
TEST_F(TileWatchVulkanTest, APassLoopCollectsEveryTileInOrder) {
  std::vector<int64_t> collected = testing::runWatchedPassLoop(
      *watch, *queue, worker, kTiles,
      [](int64_t i) { return std::make_shared<ParTile>(i, i * kTileItems, (i + 1) * kTileItems); },
      [&](const std::shared_ptr<ParTile>& tile) {
        return worker->issueTile(tile, block, text, &*layout);
      });
  ASSERT_EQ(static_cast<int64_t>(collected.size()), kTiles);
  for (int64_t i = 0; i < kTiles; ++i) ASSERT_EQ(collected[i], i);
  for (int64_t i = 0; i < kItems; ++i) ASSERT_EQ(y.data()[i], 2.0f * x.data()[i]) << i;
}

}  // namespace
}  // namespace ot
