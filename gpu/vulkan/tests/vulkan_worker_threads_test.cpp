// The Vulkan worker's one call from a second thread: waitTile, made for each
// issued tile in order (as the daemon's tile watch makes it) while the
// driving thread keeps three tiles in flight, issuing and polling. Run under
// ThreadSanitizer: a fence must never be reset while the other thread waits
// on it, and the ring's tiles are never read unguarded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_worker_fixtures.h"
#include "gpu/vulkan/vulkan_worker.h"

namespace ot {
namespace {

using testing::DoubleBlock;
using testing::HostFloats;
using testing::Memory;

// Tiles handed to the waiting thread, in issue order; none ends it.
class WaitQueue {
 public:
  void push(std::shared_ptr<ParTile> tile) {
    std::lock_guard<std::mutex> hold(lock_);
    tiles_.push_back(std::move(tile));
    ready_.notify_one();
  }
  std::shared_ptr<ParTile> pop() {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [&] { return !tiles_.empty(); });
    std::shared_ptr<ParTile> tile = std::move(tiles_.front());
    tiles_.pop_front();
    return tile;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<ParTile>> tiles_;
};

TEST(VulkanWorkerThreads, WaitTileFromAnotherThreadWhileTheDriverIssuesAndPolls) {
  OT_REQUIRE_VULKAN_DEVICE();
  for (Memory memory : {Memory::kLargeArray, Memory::kHeap}) {
    const int64_t tiles = 150, tileItems = 1024, n = tiles * tileItems;
    HostFloats x(n, memory), y(n, memory);
    x.ramp(1.0f, 0.0f);
    DoubleBlock block(x.data(), y.data(), n);
    auto worker = std::make_shared<ParVulkanWorker>();
    SourceView text = block.sourceText();
    std::optional<ParLayout> layout = buildLayout(block, *worker->pickSource(text), 0, n, 0, n);
    ASSERT_TRUE(layout && worker->prepareBlock(block, text, &*layout, tileItems));

    WaitQueue queue;
    std::thread watch([&] {
      while (std::shared_ptr<ParTile> tile = queue.pop()) worker->waitTile(*tile);
    });
    std::vector<int64_t> collected;
    int64_t next = 0;
    int64_t inFlight = 0;
    int64_t mostInFlight = 0;
    while (static_cast<int64_t>(collected.size()) < tiles && !worker->isLost()) {
      while (next < tiles) {
        auto tile = std::make_shared<ParTile>(next, next * tileItems, (next + 1) * tileItems);
        if (!worker->issueTile(tile, block, text, &*layout)) break;
        queue.push(tile);
        ++next;
        mostInFlight = std::max(mostInFlight, ++inFlight);
      }
      bool polled = false;
      while (std::shared_ptr<ParTile> tile = worker->pollTile()) {
        collected.push_back(tile->index);
        --inFlight;
        polled = true;
      }
      if (!polled) std::this_thread::yield();
    }
    queue.push(nullptr);
    watch.join();
    worker->endBlock();

    ASSERT_EQ(static_cast<int64_t>(collected.size()), tiles);
    for (int64_t i = 0; i < tiles; ++i) ASSERT_EQ(collected[i], i);
    EXPECT_EQ(mostInFlight, 3);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(y.data()[i], 2.0f * x.data()[i]) << i;
  }
}

}  // namespace
}  // namespace ot
