#include "par/testing/fake_gpu_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "par/examples/saxpy.h"
#include "par/examples/sum.h"
#include "par/testing/worker_driver.h"

namespace ot {
namespace {

using std::chrono::milliseconds;

std::vector<float> ramp(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 89) - 7.0f;
  return v;
}

// Waits for a future a test expects to stay unready; a short look is
// enough, since nothing but the test can make it ready.
template <class T>
bool stillWaiting(std::future<T>& future) {
  return future.wait_for(milliseconds(30)) == std::future_status::timeout;
}

class FakeGpuWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(worker->prepareBlock(block, {}, nullptr, 256)); }
  void TearDown() override { worker->endBlock(); }  // as a driver ends its block

  std::shared_ptr<ParTile> issue(int64_t index) {
    auto tile = std::make_shared<ParTile>(index, index * 10, index * 10 + 10);
    return worker->issueTile(tile, block, {}, nullptr) ? tile : nullptr;
  }

  // A wait for the tile and a drain, each on a thread of its own, stay
  // blocked until the device is lost, and then end.
  void expectWaitAndDrainEndOnlyWithTheLoss(const ParTile& tile) {
    auto waited = std::async(std::launch::async, [&] { return worker->waitTile(tile); });
    auto drained = std::async(std::launch::async, [&] { worker->drain(); });
    EXPECT_TRUE(stillWaiting(waited));
    EXPECT_TRUE(stillWaiting(drained));
    worker->loseDevice();
    waited.get();
    drained.get();
  }

  ParChunk block;
  std::shared_ptr<FakeGpuWorker> worker = std::make_shared<FakeGpuWorker>("fake:one");
};

TEST_F(FakeGpuWorkerTest, AnswersAsAGpuWithWhatTheTestSets) {
  EXPECT_TRUE(worker->isGpu());
  EXPECT_EQ(worker->name(), "fake:one");
  EXPECT_EQ(worker->depth(), 3);
  EXPECT_EQ(worker->tileFloor(), 4096);
  uint64_t total = 1;
  uint64_t free = 1;
  worker->deviceMemory(total, free);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free, 0u);
  worker->setTileFloor(2048);
  worker->setDeviceMemory(uint64_t{8} << 30, uint64_t{3} << 30);
  worker->setDepth(2);
  worker->deviceMemory(total, free);
  EXPECT_EQ(worker->tileFloor(), 2048);
  EXPECT_EQ(total, 8ull << 30);
  EXPECT_EQ(free, 3ull << 30);
  EXPECT_EQ(worker->depth(), 2);
  EXPECT_EQ(worker->preparedTileItems(), 256);

  EXPECT_TRUE(worker->takesBlock(block, {}, nullptr));
  worker->setTakesBlock(false);
  EXPECT_FALSE(worker->takesBlock(block, {}, nullptr));
  worker->setPreparesBlock(false);
  EXPECT_FALSE(worker->prepareBlock(block, {}, nullptr, 512));
  EXPECT_EQ(worker->preparedTileItems(), 256);

  std::vector<float> x = ramp(4);
  std::vector<float> y = ramp(4);
  examples::SaxpyBlock saxpy(2.0f, x.data(), y.data(), 4);
  std::optional<SourceView> section = worker->pickSource(saxpy.sourceText());
  ASSERT_TRUE(section.has_value());
  EXPECT_NE(headerLine(*section).find(" spirv="), std::string_view::npos);
  EXPECT_FALSE(worker->pickSource(kCpuSourcePrefix).has_value());
}

TEST_F(FakeGpuWorkerTest, TakesTilesUpToItsDepthAndRefusesUnchanged) {
  for (int64_t i = 0; i < 3; ++i) ASSERT_NE(issue(i), nullptr) << i;
  auto fourth = std::make_shared<ParTile>(3, 30, 40);
  EXPECT_FALSE(worker->issueTile(fourth, block, {}, nullptr));
  EXPECT_EQ(fourth->worker, nullptr);
  EXPECT_EQ(worker->inFlight(), 3);
  EXPECT_EQ(worker->describe(), "<FakeGpuWorker>(fake:one, 3, 0)");
  for (int64_t i = 0; i < 3; ++i) {
    std::shared_ptr<ParTile> tile = worker->pollTile();
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->index, i);
    EXPECT_TRUE(tile->done);
    EXPECT_EQ(tile->worker, worker);
  }
  worker->setRefusesTiles(true);
  EXPECT_EQ(issue(4), nullptr);
  worker->setRefusesTiles(false);
  EXPECT_NE(issue(4), nullptr);
  worker->endBlock();
  EXPECT_EQ(worker->inFlight(), 0);
  EXPECT_EQ(issue(5), nullptr);  // no block prepared
  EXPECT_EQ(worker->issuedTiles(), 4);
  EXPECT_EQ(worker->polledTiles(), 3);
}

TEST_F(FakeGpuWorkerTest, HeldTilesEndOldestFirstAndComeBackInIssueOrder) {
  worker->holdCompletion();
  std::vector<std::shared_ptr<ParTile>> tiles = {issue(0), issue(1), issue(2)};
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_FALSE(tiles[0]->done);

  auto waited = std::async(std::launch::async, [&] { return worker->waitTile(*tiles[1]); });
  EXPECT_TRUE(stillWaiting(waited));
  worker->completeTiles(1);
  EXPECT_EQ(worker->pollTile(), tiles[0]);
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_TRUE(stillWaiting(waited));
  worker->completeTiles(5);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(worker->pollTile(), tiles[1]);
  EXPECT_EQ(worker->pollTile(), tiles[2]);
  EXPECT_FALSE(worker->waitTile(*tiles[2]));  // no longer in flight
  EXPECT_EQ(worker->waitedTiles(), (std::vector<int64_t>{1, 2}));

  worker->releaseCompletion();
  std::shared_ptr<ParTile> later = issue(3);
  EXPECT_TRUE(worker->waitTile(*later));  // ended as it was issued
  EXPECT_EQ(worker->pollTile(), later);
}

TEST_F(FakeGpuWorkerTest, ALostDeviceEndsEveryWaitAndOrphansItsTiles) {
  worker->holdCompletion();
  std::shared_ptr<ParTile> tile = issue(0);
  issue(1);
  expectWaitAndDrainEndOnlyWithTheLoss(*tile);
  EXPECT_TRUE(worker->isLost());
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_EQ(issue(2), nullptr);
  EXPECT_FALSE(worker->takesBlock(block, {}, nullptr));
  EXPECT_EQ(worker->takeOrphanTiles().size(), 2u);
  EXPECT_TRUE(worker->takeOrphanTiles().empty());  // handed over once
  EXPECT_EQ(worker->describe(), "<FakeGpuWorker>(fake:one, 0, 1)");
}

TEST_F(FakeGpuWorkerTest, AHungTileKeepsItselfAndEveryLaterTileIn) {
  worker->setNeverCompletes(true);
  std::shared_ptr<ParTile> hung = issue(0);
  worker->setNeverCompletes(false);
  std::shared_ptr<ParTile> after = issue(1);
  worker->completeTiles(10);
  worker->releaseCompletion();
  EXPECT_EQ(worker->pollTile(), nullptr);  // the oldest never ends
  EXPECT_TRUE(worker->waitTile(*after));   // the later one has ended
  expectWaitAndDrainEndOnlyWithTheLoss(*hung);
}

TEST_F(FakeGpuWorkerTest, ATileThatEndsUnpollableBlocksPollingButNotTheDrain) {
  worker->setNotPollable(true);
  std::shared_ptr<ParTile> failed = issue(0);
  worker->setNotPollable(false);
  std::shared_ptr<ParTile> after = issue(1);
  EXPECT_TRUE(worker->waitTile(*failed));  // reported finished
  EXPECT_EQ(worker->pollTile(), nullptr);  // but never handed back
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_FALSE(after->done);
  worker->drain();  // both have ended: the drain returns and drops them
  EXPECT_EQ(worker->inFlight(), 0);
  EXPECT_FALSE(worker->isLost());
  EXPECT_EQ(worker->polledTiles(), 0);
}

TEST_F(FakeGpuWorkerTest, ATileBodySetByTheTestRunsWhenTheTileIsCollected) {
  std::vector<int64_t> ran;
  worker->setTileBody([&](ParChunk& chunk, ParLayout* layout, ParTile& tile) {
    EXPECT_EQ(&chunk, &block);
    EXPECT_EQ(layout, nullptr);
    ran.push_back(tile.lo);
  });
  issue(4);
  EXPECT_TRUE(ran.empty());  // not at issue: on the collecting thread
  ASSERT_NE(worker->pollTile(), nullptr);
  EXPECT_EQ(ran, std::vector<int64_t>{40});
}

// The worker contract's driver runs the example blocks through the fake,
// which runs each tile's items on the CPU: the results are the CPU's.
TEST(FakeGpuWorkerDriven, RunsTheExampleBlocksWithTheirCpuResults) {
  const int64_t n = 50000;
  std::vector<float> x = ramp(n);
  std::vector<float> driven = ramp(n);
  std::vector<float> expected(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) expected[i] = 3.0f * x[i] + driven[i];
  auto worker = std::make_shared<FakeGpuWorker>();
  examples::SaxpyBlock saxpy(3.0f, x.data(), driven.data(), n);
  DriveStats stats = driveBlock({worker}, saxpy, n, 4096);
  EXPECT_TRUE(stats.finished);
  EXPECT_TRUE(stats.faults.empty());
  EXPECT_EQ(stats.worker, worker);
  EXPECT_EQ(worker->preparedTileItems(), 4096);
  EXPECT_EQ(driven, expected);

  double sum = 0;
  for (float v : x) sum += v;  // small integers: every order sums exactly
  examples::SumBlock total(x.data(), n);
  stats = driveBlock({worker}, total, n, 4096);
  EXPECT_TRUE(stats.finished);
  EXPECT_TRUE(stats.faults.empty());
  EXPECT_EQ(total.sum(), sum);
}

}  // namespace
}  // namespace ot
