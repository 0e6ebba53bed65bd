/*
 * Tests a CPU worker that runs one tile at a time on the shared pool of 4 lanes. The block must
 * first be prepared with `prepareBlock`; `issueTile` then splits the tile over the lanes and
 * returns at once. `pollTile` hands back the finished tile, with its result in a clone, while the
 * block itself runs nothing. The lanes are global, so a tile in flight makes `runOnLanes` decline,
 * and lanes claimed elsewhere make `issueTile` refuse. The driven cases push example blocks
 * through `driveBlock` with a worker list and compare the outcome with one serial run.
 */
#include "par/cpu_worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <vector>

#include "par/cpu_lanes.h"
#include "par/cpu_run.h"
#include "par/examples/butterfly.h"
#include "par/examples/matrix_vector.h"
#include "par/examples/saxpy.h"
#include "par/examples/sum.h"
#include "par/tests/tracing_chunk.h"
#include "par/testing/worker_driver.h"

namespace ot::cpu_worker_test {
namespace {

// The pool is sized once per process: every case here sees 4 lanes.
[[maybe_unused]] const bool kThreadsSet = (setenv("OT_PAR_THREADS", "4", 1), true);

// A prepared CPU worker and a traced block over [0, items).
class CpuWorkerTest : public ::testing::Test {
 protected:
  // Each fixture case prepares the block with a tile floor of 1024, the value `tileFloor()` later
  // reports; a failed prepare aborts the case.
  void SetUp() override { ASSERT_TRUE(worker->prepareBlock(block, source, nullptr, 1024)); }

  // Spins, yielding, until `pollTile` returns a finished tile; it never returns if no tile
  // finishes.
  std::shared_ptr<ParTile> collect() {
    for (;;) {
      if (std::shared_ptr<ParTile> tile = worker->pollTile()) return tile;
      std::this_thread::yield();
    }
  }

  SourceView source = "// otrun cpu";
  // Declaration order matters: `hits` and `source` must be built before `block`, which is given
  // both.
  std::vector<std::atomic<int>> hits = std::vector<std::atomic<int>>(64);
  TracingChunk block{&hits, 0, source};
  std::shared_ptr<ParCpuWorker> worker = std::make_shared<ParCpuWorker>();
};

TEST_F(CpuWorkerTest, AnswersAsTheCpu) {
  EXPECT_EQ(worker->name(), "cpu");
  EXPECT_EQ(worker->depth(), 1);
  EXPECT_EQ(worker->tileFloor(), 1024);
  EXPECT_FALSE(worker->isGpu());
  EXPECT_FALSE(worker->isLost());
  EXPECT_TRUE(worker->takesBlock(block, source, nullptr));
  UnclonableChunk unclonable(&hits, 0, source);
  EXPECT_FALSE(worker->takesBlock(unclonable, source, nullptr));  // lanes run clones only
  // Both numbers in the description read 0 while idle and 3 while a three-lane tile runs.
  EXPECT_EQ(worker->describe(), "<ParCpuWorker>(0, 0)");
}

TEST_F(CpuWorkerTest, ThreeItemsRunOnTheFirstThreeLanes) {
  std::atomic<bool> open{false};
  // A closed gate keeps the traced lanes from finishing, so the busy checks below see the lanes
  // mid-run.
  block.gate = &open;
  // The tile covers items [10, 13): three items use lanes 0, 1 and 2, and lane 3 stays free.
  auto tile = std::make_shared<ParTile>(7, 10, 13);
  ASSERT_TRUE(worker->issueTile(tile, block, source, nullptr));
  EXPECT_EQ(tile->worker, worker);
  const std::vector<ParCpuLane*>& pool = lanePool();
  for (size_t j = 0; j < pool.size(); ++j) EXPECT_EQ(pool[j]->busy.load(), j < 3) << j;
  EXPECT_EQ(busyLanes(), 3);
  EXPECT_EQ(worker->describe(), "<ParCpuWorker>(3, 3)");
  EXPECT_EQ(worker->pollTile(), nullptr);  // the lanes have not finished
  open = true;
  std::shared_ptr<ParTile> done = collect();
  ASSERT_EQ(done, tile);
  EXPECT_TRUE(tile->done);
  EXPECT_EQ(tile->micros, 0);
  EXPECT_FALSE(tile->partials.has_value());
  // The result is a separate chunk on the tile; `block.ranges` stays empty, which shows the lanes
  // ran clones.
  auto& result = static_cast<TracingChunk&>(*tile->result);
  std::vector<Range> expected = {{10, 11}, {11, 12}, {12, 13}};
  EXPECT_EQ(result.ranges, expected);
  EXPECT_EQ(busyLanes(), 0);
  EXPECT_TRUE(block.ranges.empty());  // the block itself runs nothing
}

// Ten items over 4 lanes cut at floor(10·k/4), giving 2, 5 and 7. With `pairs=0` the odd cuts move
// up to even ones, giving 2, 6 and 8.
TEST_F(CpuWorkerTest, LaneRangesFollowTheSplitPoints) {
  struct Case {
    SourceView source;
    std::vector<Range> ranges;
  } cases[] = {
      {"// otrun cpu", {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
      {"// otrun cpu pairs=0", {{0, 2}, {2, 6}, {6, 8}, {8, 10}}},
  };
  for (const Case& c : cases) {
    TracingChunk traced(&hits, 0, c.source);
    auto tile = std::make_shared<ParTile>(0, 0, 10);
    ASSERT_TRUE(worker->issueTile(tile, traced, c.source, nullptr));
    collect();
    EXPECT_EQ(static_cast<TracingChunk&>(*tile->result).ranges, c.ranges) << c.source;
  }
}

TEST_F(CpuWorkerTest, RefusesWithoutChangingTheTile) {
  std::atomic<bool> open{false};
  block.gate = &open;
  auto first = std::make_shared<ParTile>(0, 0, 8);
  auto second = std::make_shared<ParTile>(1, 8, 16);
  ASSERT_TRUE(worker->issueTile(first, block, source, nullptr));
  // A refused tile keeps all-zero fields and no worker, so the driver can offer it again as it
  // was.
  EXPECT_FALSE(worker->issueTile(second, block, source, nullptr));  // one tile in flight
  EXPECT_EQ(second->describe(), "<ParTile>(1, 8, 16, 0, 0, 0, 0, 0)");
  EXPECT_EQ(second->worker, nullptr);
  open = true;
  collect();
  block.gate = nullptr;

  auto empty = std::make_shared<ParTile>(2, 5, 5);
  // An empty tile [5, 5) is refused.
  EXPECT_FALSE(worker->issueTile(empty, block, source, nullptr));

  ASSERT_TRUE(claimLanes(1));  // another giver holds lane 0
  // With lane 0 held elsewhere the issue is refused, and the count stays at 1, so the worker keeps
  // none of the lanes it tried to claim.
  EXPECT_FALSE(worker->issueTile(second, block, source, nullptr));
  EXPECT_EQ(busyLanes(), 1);
  releaseLanes(1);
  EXPECT_EQ(second->worker, nullptr);
  EXPECT_TRUE(worker->issueTile(second, block, source, nullptr));
  collect();
  // The two tiles together cover items 0..15, and each must have run exactly once.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
}

TEST(CpuWorker, RefusesTilesBeforePrepareBlock) {
  std::vector<std::atomic<int>> hits(4);
  TracingChunk block(&hits, 0, "// otrun cpu");
  auto worker = std::make_shared<ParCpuWorker>();
  auto tile = std::make_shared<ParTile>(0, 0, 4);
  // Without `prepareBlock` the worker refuses every tile and has nothing to poll.
  EXPECT_FALSE(worker->issueTile(tile, block, block.sourceText(), nullptr));
  EXPECT_EQ(worker->pollTile(), nullptr);
}

TEST_F(CpuWorkerTest, DrainDropsTheTileInFlight) {
  auto tile = std::make_shared<ParTile>(0, 0, 40);
  ASSERT_TRUE(worker->issueTile(tile, block, source, nullptr));
  // Right after `drain` every item has run and no lane is busy, yet `pollTile` returns nothing:
  // the tile finished and was dropped.
  worker->drain();
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_EQ(busyLanes(), 0);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
}

// A CPU tile in flight makes lane runs decline; they come back once it is in.
TEST_F(CpuWorkerTest, LaneRunsDeclineWhileATileIsInFlight) {
  std::atomic<bool> open{false};
  block.gate = &open;
  auto tile = std::make_shared<ParTile>(0, 0, 8);
  ASSERT_TRUE(worker->issueTile(tile, block, source, nullptr));
  std::vector<std::atomic<int>> other(100);
  TracingChunk run(&other, 0, source);
  // The tile's lanes are busy, so this run declines without running anything; once the tile is
  // collected the same call succeeds.
  EXPECT_FALSE(runOnLanes(run, 0, 100, 4));
  EXPECT_TRUE(run.ranges.empty());
  open = true;
  collect();
  EXPECT_TRUE(runOnLanes(run, 0, 100, 4));
}

// Refuses every other issue and otherwise passes everything to a CPU worker:
// the driver must keep refused tiles first, unchanged, and in order.
class RefusingWorker final : public ParWorker {
 public:
  std::string name() override { return "refusing"; }
  bool takesBlock(ParChunk& b, SourceView t, ParLayout* l) override { return cpu->takesBlock(b, t, l); }
  bool prepareBlock(ParChunk& b, SourceView t, ParLayout* l, int64_t n) override {
    return cpu->prepareBlock(b, t, l, n);
  }
  bool issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& b, SourceView t,
                 ParLayout* l) override {
    // `issues` counts every call, refused ones too, so after an accepted issue the next offer,
    // which is a new tile's first, is refused.
    if (++issues % 2 == 1) return false;
    if (!cpu->issueTile(tile, b, t, l)) return false;
    // Overwrites the worker the inner CPU worker stored, so the driver sees this wrapper as the
    // tile's owner.
    tile->worker = shared_from_this();
    return true;
  }
  std::shared_ptr<ParTile> pollTile() override { return cpu->pollTile(); }
  void drain() override { cpu->drain(); }

  std::shared_ptr<ParCpuWorker> cpu = std::make_shared<ParCpuWorker>();
  int issues = 0;
};

std::vector<float> ramp(int64_t n, float scale) {
  std::vector<float> values(static_cast<size_t>(n));
  // Values repeat every 97 items and stay small.
  for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = scale * static_cast<float>(i % 97);
  return values;
}

// A worker that takes no block, first in the list: the CPU worker after it
// runs the blocks.
std::vector<std::shared_ptr<ParWorker>> workers() {
  class NoWorker final : public ParWorker {};
  return {std::make_shared<NoWorker>(), std::make_shared<ParCpuWorker>()};
}

// The reference a driven run must equal: the whole range on this thread.
void runSerially(ParChunk& block, int64_t items) {
  block.start = 0;
  block.end = items;
  block.run();
}

void expectInOrder(const DriveStats& stats) {
  EXPECT_TRUE(stats.offered);
  EXPECT_TRUE(stats.started);
  EXPECT_TRUE(stats.finished);
  // gtest evaluates the streamed `front()` only on failure, so an empty fault list is never
  // indexed.
  EXPECT_TRUE(stats.faults.empty()) << stats.faults.front();
  std::vector<int64_t> order(static_cast<size_t>(stats.tilesMade));
  std::iota(order.begin(), order.end(), 0);
  // Tiles must come back in index order 0, 1, ..., `tilesMade - 1`.
  EXPECT_EQ(stats.collected, order);
}

TEST(CpuWorkerDriven, SaxpyEqualsASerialRun) {
  const int64_t n = 10000;
  std::vector<float> x = ramp(n, 0.5f);
  std::vector<float> driven = ramp(n, 2.0f);
  std::vector<float> serial = driven;
  examples::SaxpyBlock block(3.0f, x.data(), driven.data(), n);
  // The first worker takes no block, so `driveBlock` falls to the CPU worker. 10000 items at a
  // floor of 1024 make ceil(10000/1024) = 10 tiles.
  DriveStats stats = driveBlock(workers(), block, n, 1024);
  expectInOrder(stats);
  EXPECT_EQ(stats.worker->name(), "cpu");
  EXPECT_EQ(stats.tilesMade, 10);
  examples::SaxpyBlock reference(3.0f, x.data(), serial.data(), n);
  runSerially(reference, n);
  EXPECT_EQ(driven, serial);
}

TEST(CpuWorkerDriven, SumEqualsASerialRun) {
  const int64_t n = 100000;
  std::vector<float> x = ramp(n, 1.0f);  // small integers: every order sums exactly
  examples::SumBlock block(x.data(), n);
  expectInOrder(driveBlock(workers(), block, n, 1024));
  examples::SumBlock reference(x.data(), n);
  runSerially(reference, n);
  EXPECT_EQ(block.sum(), reference.sum());
  EXPECT_GT(block.sum(), 0.0);
}

TEST(CpuWorkerDriven, ButterflyKeepsItsPairsWhole) {
  const int64_t n = 5003 * 2;
  std::vector<float> driven = ramp(n, 1.0f);
  std::vector<float> serial = driven;
  examples::ButterflyBlock block(driven.data(), n);
  // Pairs that straddle a lane edge would give a result that differs from the serial run.
  expectInOrder(driveBlock(workers(), block, n, 1002));  // 1002 / 4 lanes: odd lane edges
  examples::ButterflyBlock reference(serial.data(), n);
  runSerially(reference, n);
  EXPECT_EQ(driven, serial);
}

TEST(CpuWorkerDriven, CpuOnlyBlockNeedsNoLayout) {
  const int64_t rows = 3000;
  const int64_t cols = 17;
  std::vector<float> a = ramp(rows * cols, 0.25f);
  std::vector<float> x = ramp(cols, 1.0f);
  std::vector<float> driven(rows, 0.0f);
  std::vector<float> serial(rows, 0.0f);
  examples::MatrixVectorBlock block(a.data(), x.data(), driven.data(), cols);
  // Rows are the items, one dot product each.
  expectInOrder(driveBlock(workers(), block, rows, 1024));
  examples::MatrixVectorBlock reference(a.data(), x.data(), serial.data(), cols);
  runSerially(reference, rows);
  EXPECT_EQ(driven, serial);
}

TEST(CpuWorkerDriven, RefusedTilesAreOfferedAgainInOrder) {
  const int64_t n = 8192;
  std::vector<float> x = ramp(n, 1.0f);
  examples::SumBlock block(x.data(), n);
  auto refusing = std::make_shared<RefusingWorker>();
  // Eight tiles of 1024 items; each tile's first offer is refused, so there are at least 8
  // refusals.
  DriveStats stats = driveBlock({refusing}, block, n, 1024);
  expectInOrder(stats);
  EXPECT_GE(stats.refusals, 8);
  examples::SumBlock reference(x.data(), n);
  runSerially(reference, n);
  EXPECT_EQ(block.sum(), reference.sum());
}

TEST(CpuWorkerDriven, NoWorkerTakesAnUnclonableBlock) {
  std::vector<std::atomic<int>> hits(10);
  UnclonableChunk block(&hits, 0, "// otrun cpu");
  // No worker takes a block that cannot be cloned, so nothing is offered and no item runs.
  DriveStats stats = driveBlock(workers(), block, 10, 4);
  EXPECT_FALSE(stats.offered);
  EXPECT_FALSE(stats.started);
  EXPECT_EQ(hits[0].load(), 0);
}

}  // namespace
}  // namespace ot::cpu_worker_test
