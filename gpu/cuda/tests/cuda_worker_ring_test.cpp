// ParCudaWorker's ring of three tiles: issue order, deferred completion,
// waits from the tile-watch thread, what each tile moves, and what a device
// error does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <regex>
#include <thread>
#include <vector>

#include "gpu/cuda/tests/cuda_worker_fixture.h"
#include "par/examples/saxpy.h"
#include "par/host_array/host_array.h"
#include "par/testing/worker_driver.h"
#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

using testing::CudaWorkerTest;
using testing::TestArray;
using testing::TestBlock;
using testing::TestGlobal;
using testing::testPtx;

// A saxpy block of n items prepared on the worker with tiles of `tile`.
class RingTest : public CudaWorkerTest {
 protected:
  void prepare(int64_t n, int64_t tile) {
    x.assign(static_cast<size_t>(n), 0.0f);
    y.assign(static_cast<size_t>(n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
      x[static_cast<size_t>(i)] = static_cast<float>(i);
      y[static_cast<size_t>(i)] = 1.0f;
    }
    block = std::make_unique<examples::SaxpyBlock>(2.0f, x.data(), y.data(), n);
    layout = buildLayout(*block, *worker->pickSource(text()), 0, n, 0, n);
    ASSERT_TRUE(layout);
    ASSERT_TRUE(worker->prepareBlock(*block, text(), &*layout, tile));
  }
  SourceView text() const { return block->sourceText(); }
  std::shared_ptr<ParTile> issue(int64_t index, int64_t lo, int64_t hi) {
    auto tile = std::make_shared<ParTile>(index, lo, hi);
    EXPECT_TRUE(worker->issueTile(tile, *block, text(), &*layout)) << lo;
    return tile;
  }
  // The done event of the j-th tile issued since the reset: each tile
  // records its upload, kernel and done events in that order.
  cuda::CUevent doneEvent(int j) const { return fake.recordedEvent(3 * j + 2); }
  void expectSaxpy(int64_t lo, int64_t hi) const {
    for (int64_t i = lo; i < hi; ++i) {
      ASSERT_EQ(y[static_cast<size_t>(i)], 2.0f * static_cast<float>(i) + 1.0f) << i;
    }
  }

  std::vector<float> x;
  std::vector<float> y;
  std::unique_ptr<examples::SaxpyBlock> block;
  std::optional<ParLayout> layout;
};

TEST_F(RingTest, ThreeInFlightComeBackInIssueOrderWhateverFinishesFirst) {
  fake.setDeferred(1);
  prepare(400, 100);
  std::shared_ptr<ParTile> t0 = issue(0, 0, 100);
  std::shared_ptr<ParTile> t1 = issue(1, 100, 200);
  std::shared_ptr<ParTile> t2 = issue(2, 200, 300);
  auto t3 = std::make_shared<ParTile>(3, 300, 400);
  EXPECT_FALSE(worker->issueTile(t3, *block, text(), &*layout));  // the ring is full
  EXPECT_EQ(t3->worker, nullptr);
  EXPECT_EQ(worker->describe(), "<ParCudaWorker>(0, 20, 1, 0, 1, 4, 2, 100, 0, 0, 3)");

  fake.complete(doneEvent(2));  // the youngest finishes first
  EXPECT_EQ(worker->pollTile(), nullptr);
  fake.complete(doneEvent(1));
  EXPECT_EQ(worker->pollTile(), nullptr);
  fake.complete(doneEvent(0));
  EXPECT_EQ(worker->pollTile(), t0);
  EXPECT_EQ(worker->pollTile(), t1);
  EXPECT_EQ(worker->pollTile(), t2);
  EXPECT_EQ(worker->pollTile(), nullptr);
  for (const auto& tile : {t0, t1, t2}) {
    EXPECT_TRUE(tile->done);
    EXPECT_EQ(tile->worker, worker);
    EXPECT_GE(tile->micros, 0);
    EXPECT_EQ(tile->result, nullptr);  // no reductions: neither result nor partials
    EXPECT_FALSE(tile->partials.has_value());
  }
  // The freed slot takes the next tile.
  EXPECT_TRUE(worker->issueTile(t3, *block, text(), &*layout));
  fake.setDeferred(0);
  EXPECT_EQ(worker->pollTile(), t3);
  worker->drain();
  worker->endBlock();
  expectSaxpy(0, 400);
}

TEST_F(RingTest, TheWatchThreadWaitsWithTheContextCurrent) {
  fake.setDeferred(1);
  prepare(300, 100);
  std::shared_ptr<ParTile> t0 = issue(0, 0, 100);
  std::shared_ptr<ParTile> t1 = issue(1, 100, 200);
  std::atomic<int> waited{0};
  // A thread that never used CUDA, as the daemon's tile watch.
  std::thread watch([&] {
    waited += worker->waitTile(*t0) ? 1 : 0;
    waited += worker->waitTile(*t1) ? 1 : 0;
  });
  std::shared_ptr<ParTile> t2 = issue(2, 200, 300);  // meanwhile, on the driver's thread
  watch.join();
  EXPECT_EQ(waited.load(), 2);
  EXPECT_EQ(worker->pollTile(), t0);
  EXPECT_EQ(worker->pollTile(), t1);
  EXPECT_FALSE(worker->waitTile(*t0));  // completed: no longer in flight
  EXPECT_TRUE(worker->waitTile(*t2));
  EXPECT_EQ(worker->pollTile(), t2);
  worker->endBlock();
  expectSaxpy(0, 300);
}

// The tile watch also asks for tiles that have left their slot meanwhile:
// it looks through every slot while the driver's thread fills and empties
// them (ThreadSanitizer sees any access to a slot outside its lock).
TEST_F(RingTest, WaitsForTilesGoneRaceNothing) {
  prepare(3000, 100);
  std::shared_ptr<ParTile> first = issue(0, 0, 100);
  ASSERT_EQ(worker->pollTile(), first);
  std::atomic<bool> running{true};
  std::atomic<int> waits{0};
  std::atomic<int> found{0};
  std::thread watch([&] {
    while (running.load()) {
      found += worker->waitTile(*first) ? 1 : 0;
      ++waits;
    }
  });
  while (waits.load() == 0) std::this_thread::yield();
  for (int64_t lo = 100; lo < 3000; lo += 300) {
    std::vector<std::shared_ptr<ParTile>> tiles;
    for (int64_t at = lo; at < lo + 300 && at < 3000; at += 100) {
      tiles.push_back(issue(at / 100, at, at + 100));
    }
    for (const auto& tile : tiles) EXPECT_EQ(worker->pollTile(), tile);
  }
  running = false;
  watch.join();
  EXPECT_EQ(found.load(), 0);
  worker->endBlock();
  expectSaxpy(0, 3000);
}

// Every connection of a daemon asks its GPU workers for HELLO at any time,
// also while another connection runs a block on one.
TEST_F(RingTest, HelloQuestionsComeFromAnyThreadMeanwhile) {
  std::atomic<bool> running{true};
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  std::thread hello([&] {
    while (running.load()) {
      uint64_t total = 0;
      uint64_t free = 0;
      worker->deviceMemory(total, free);
      const bool right = total == (uint64_t{8} << 30) && worker->depth() == 3 &&
                         worker->tileFloor() == 5120 && worker->name() == "cuda:Fake GPU Zero";
      wrong += right ? 0 : 1;
      ++answers;
    }
  });
  while (answers.load() == 0) std::this_thread::yield();  // asking already
  for (int block = 0; block < 20; ++block) {
    prepare(1000, 100);
    for (int64_t lo = 0; lo < 1000; lo += 100) {
      issue(lo / 100, lo, lo + 100);
      EXPECT_NE(worker->pollTile(), nullptr);
    }
    worker->endBlock();
    expectSaxpy(0, 1000);
  }
  running = false;
  hello.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RingTest, DrainFinishesAndDropsWhatIsInFlight) {
  fake.setDeferred(1);
  prepare(200, 100);
  issue(0, 0, 100);
  issue(1, 100, 200);
  worker->drain();
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_EQ(fake.pending(), 0);
  worker->endBlock();
  expectSaxpy(0, 200);  // their results reached the arrays all the same
}

TEST_F(RingTest, OneBlockOf256ThreadsPerStartedGroup) {
  prepare(2000, 512);
  struct Launch {
    int64_t threads;
    unsigned grid;
  };
  // Exact multiples of 256 start no block more.
  const Launch launches[] = {{1, 1}, {256, 1}, {257, 2}, {512, 2}};
  int64_t lo = 0;
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<ParTile> tile = issue(i, lo, lo + launches[i].threads);
    lo += launches[i].threads;
    ASSERT_EQ(worker->pollTile(), tile);
    ASSERT_EQ(fake.launchCount(), i + 1);
    FakeCudaLaunchRecord launch{};
    fake.launch(i, &launch);
    EXPECT_EQ(launch.grid[0], launches[i].grid) << launches[i].threads;
    EXPECT_EQ(launch.block[0], 256u);
    EXPECT_STREQ(launch.kernel, "saxpy");
    EXPECT_EQ(launch.grid[1] * launch.grid[2] * launch.block[1] * launch.block[2], 1u);
  }
  worker->drain();
  worker->endBlock();
  expectSaxpy(0, lo);
}

// Another worker's context current on the driver's thread (here device
// 1's, as a daemon serving both cards leaves it): each tile still runs in
// the worker's own context, which the fake driver insists on.
TEST_F(RingTest, EachTileRunsInTheWorkersOwnContext) {
  std::shared_ptr<ParCudaWorker> other = ParCudaWorker::open(1);
  ASSERT_NE(other, nullptr);
  prepare(300, 100);
  for (int64_t lo = 0; lo < 300; lo += 100) {
    uint64_t total = 0, free = 0;
    other->deviceMemory(total, free);  // leaves device 1's context current
    ASSERT_NE(fake.currentContext(), nullptr);
    std::shared_ptr<ParTile> tile = issue(lo / 100, lo, lo + 100);
    other->deviceMemory(total, free);
    ASSERT_EQ(worker->pollTile(), tile);
  }
  EXPECT_FALSE(worker->isLost());
  worker->endBlock();
  expectSaxpy(0, 300);
}

TEST_F(RingTest, ReportsEachTileOnlyWhenAskedForTwo) {
  const std::regex line(
      "par: tile 7 \\[0, 100\\) on cuda:Fake GPU Zero: issue \\d+ us, done \\d+ us after "
      "taking it\n");
  for (const char* report : {"1", "2"}) {
    setenv("OT_PAR_REPORT", report, 1);
    prepare(100, 100);
    ot::testing::CaptureStdout capture;
    issue(7, 0, 100);
    worker->pollTile();
    std::string text = capture.finish();
    EXPECT_EQ(std::regex_match(text, line), report[0] == '2') << text;
    worker->endBlock();
  }
}

TEST_F(CudaWorkerTest, AnEmptySliceMovesNothing) {
  // x's footprint ends where it begins: a one-item tile reads none of it.
  TestBlock block(
      48, testPtx(" size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:0 fp=1:1:0:1 byval", "mark", 48, 2));
  std::vector<float> x(100, 1.0f);
  std::vector<float> y(100, 0.0f);
  block.arrays[0] = TestArray{400, true, false};
  block.arrays[1] = TestArray{400, false, false};
  block.put(24, x.data());
  block.put(32, y.data());
  std::optional<ParLayout> layout = buildLayout(block, block.sourceText(), 0, 100, 0, 100);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(worker->prepareBlock(block, block.sourceText(), &*layout, 10));
  auto tile = std::make_shared<ParTile>(0, 10, 11);
  ASSERT_TRUE(worker->issueTile(tile, block, block.sourceText(), &*layout));
  ASSERT_EQ(worker->pollTile(), tile);
  worker->endBlock();
  std::vector<FakeCudaCopy> up = copies(kFakeHtoDAsync);
  ASSERT_EQ(up.size(), 1u);  // y's one element only
  EXPECT_EQ(up[0].bytes, 4u);
  EXPECT_EQ(up[0].hostKind, kFakeStaging);
  EXPECT_EQ(y[10], 7.0f);
  EXPECT_EQ(y[11], 0.0f);
}

TEST_F(CudaWorkerTest, AWriteOnlyGlobalOfStrideOneIsOnlyDownloaded) {
  // w: a write-only array; out: a write-only global of stride 1.
  TestBlock block(
      32, testPtx(" size=32 buf=24:0:4 fp=0:1:0:1 glob=out:4 gfp=out:1:0:1 byval", "fill", 32, 2));
  std::vector<float> w(100, -1.0f);
  std::vector<float> out(100, -1.0f);
  block.arrays[0] = TestArray{400, false, true};
  block.globals["out"] = TestGlobal{reinterpret_cast<uint64_t>(out.data()), 400, false, true};
  block.put(24, w.data());
  std::optional<ParLayout> layout = buildLayout(block, block.sourceText(), 0, 100, 0, 100);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(worker->prepareBlock(block, block.sourceText(), &*layout, 50));
  for (int64_t lo : {0, 50}) {
    auto tile = std::make_shared<ParTile>(lo / 50, lo, lo + 50);
    ASSERT_TRUE(worker->issueTile(tile, block, block.sourceText(), &*layout));
    ASSERT_EQ(worker->pollTile(), tile);
  }
  worker->endBlock();
  EXPECT_EQ(copies(kFakeHtoDAsync).size(), 2u);  // w's slices, never out's
  EXPECT_EQ(copies(kFakeDtoHAsync).size(), 4u);  // both, each tile
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(w[i], 3.0f * static_cast<float>(i)) << i;
    EXPECT_EQ(out[i], 2.0f * static_cast<float>(i)) << i;
  }
}

// A block with one reduction (a double at byte 32) and no arrays.
TEST_F(CudaWorkerTest, PartialsComeBackRawOrFolded) {
  for (bool defers : {true, false}) {
    TestBlock block(40, testPtx(" size=40 red=32:8 byval", "halves", 40, 1));
    block.defers = defers;
    std::optional<ParLayout> layout = buildLayout(block, block.sourceText(), 0, 1000, 0, 1000);
    ASSERT_TRUE(layout);
    ASSERT_TRUE(worker->prepareBlock(block, block.sourceText(), &*layout, 300));
    auto tile = std::make_shared<ParTile>(0, 100, 400);
    ASSERT_TRUE(worker->issueTile(tile, block, block.sourceText(), &*layout));
    ASSERT_EQ(worker->pollTile(), tile);
    worker->endBlock();
    if (defers) {
      EXPECT_EQ(tile->result, nullptr);
      ASSERT_TRUE(tile->partials.has_value());
      ASSERT_EQ(tile->partials->size(), 300u * 8);  // one partial per thread
      std::vector<double> values(300);
      std::memcpy(values.data(), tile->partials->data(), tile->partials->size());
      EXPECT_EQ(std::accumulate(values.begin(), values.end(), 0.0), 150.0);
    } else {
      EXPECT_FALSE(tile->partials.has_value());
      ASSERT_NE(tile->result, nullptr);
      double sum = 0;
      std::memcpy(&sum, tile->result->argsBase() + 32, sizeof sum);
      EXPECT_EQ(sum, 150.0);
    }
  }
}

// A block that folds its reductions on the host folds each tile's partials
// into a clone of itself: one that cannot clone is not taken, for its tiles
// would come back done with no result. Raw partials need no clone.
TEST_F(CudaWorkerTest, HostFoldedReductionsNeedAClone) {
  class Unclonable : public TestBlock {  // derives past TestBlock's clone
   public:
    using TestBlock::TestBlock;
  };
  for (bool defers : {false, true}) {
    Unclonable block(40, testPtx(" size=40 red=32:8 byval", "halves", 40, 1));
    block.defers = defers;
    ASSERT_EQ(block.clone(), nullptr);
    std::optional<ParLayout> layout = buildLayout(block, block.sourceText(), 0, 1000, 0, 1000);
    ASSERT_TRUE(layout);
    EXPECT_EQ(worker->takesBlock(block, block.sourceText(), &*layout), defers);
    EXPECT_EQ(worker->prepareBlock(block, block.sourceText(), &*layout, 300), defers);
    worker->endBlock();
  }
  EXPECT_EQ(fake.launchCount(), 0);
}

// A reduction whose values take no bytes (a header may say so) has no
// partials to fetch: its tiles run, the worker stays.
TEST_F(CudaWorkerTest, AReductionOfNoBytesFetchesNothing) {
  TestBlock block(40, testPtx(" size=40 red=32:0 byval", "idle", 40, 1));
  std::optional<ParLayout> layout = buildLayout(block, block.sourceText(), 0, 1000, 0, 1000);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(worker->prepareBlock(block, block.sourceText(), &*layout, 300));
  auto tile = std::make_shared<ParTile>(0, 100, 400);
  EXPECT_TRUE(worker->issueTile(tile, block, block.sourceText(), &*layout));
  EXPECT_EQ(worker->pollTile(), tile);
  EXPECT_FALSE(worker->isLost());
  EXPECT_NE(tile->result, nullptr);
  EXPECT_TRUE(copies(kFakeDtoHAsync).empty());
  worker->endBlock();
}

// y's footprint reaches one element before each item, so each tile's
// written slice holds the last element of the tile before it. Run at once,
// the later tile would send that element before the earlier tile wrote it
// and copy its old value back over what the earlier tile wrote.
TEST_F(CudaWorkerTest, ATileWhoseWrittenSliceOverlapsOneInFlightWaitsForIt) {
  TestBlock block(
      48, testPtx(" size=48 buf=24:0:4 buf=32:1:4 fp=1:1:-1:1 byval", "mark", 48, 2));
  std::vector<float> x(1000, 1.0f);
  std::vector<float> y(1000, 0.0f);
  block.arrays[0] = TestArray{4000, true, false};
  block.arrays[1] = TestArray{4000, false, false};
  block.put(24, x.data());
  block.put(32, y.data());
  DriveStats stats = driveBlock({worker}, block, 1000, 100);
  EXPECT_TRUE(stats.finished);
  EXPECT_TRUE(stats.faults.empty());
  EXPECT_GT(stats.refusals, 0);  // each tile waited for the one before it
  for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], 7.0f) << i;
}

// --- Device errors: the worker is lost, its tiles in flight handed back.

TEST_F(RingTest, AKernelFailureEndsTheWorkerAndHandsItsTilesBack) {
  fake.setDeferred(1);
  prepare(400, 100);
  std::shared_ptr<ParTile> t0 = issue(0, 0, 100);
  std::shared_ptr<ParTile> t1 = issue(1, 100, 200);
  std::shared_ptr<ParTile> t2 = issue(2, 200, 300);
  fake.failKernel(2, cuda::kCudaErrorIllegalAddress);
  fake.complete(doneEvent(0));
  EXPECT_EQ(worker->pollTile(), t0);
  ot::testing::CaptureStdout capture;
  fake.complete(doneEvent(1));
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_TRUE(worker->isLost());
  EXPECT_FALSE(worker->isUsable(0));
  EXPECT_EQ(worker->pollTile(), nullptr);
  worker->drain();
  EXPECT_EQ(capture.finish(), "error: par: a CUDA tile failed on cuda:Fake GPU Zero\n");
  EXPECT_EQ(worker->takeOrphanTiles(), (ParTiles{t1, t2}));
  EXPECT_TRUE(worker->takeOrphanTiles().empty());  // handed over once
  EXPECT_FALSE(t1->done);
  EXPECT_FALSE(t1->inPlace);  // staged: nothing reached the arrays
  EXPECT_FALSE(worker->waitTile(*t2));
  auto t3 = std::make_shared<ParTile>(3, 300, 400);
  EXPECT_FALSE(worker->issueTile(t3, *block, text(), &*layout));
  EXPECT_FALSE(worker->takesBlock(*block, text(), &*layout));
  worker->endBlock();
  EXPECT_FALSE(worker->prepareBlock(*block, text(), &*layout, 100));
  expectSaxpy(0, 100);
}

// A block whose written array is pinned downloads straight into it, so the
// tiles a loss hands back may have written there: they say so.
TEST_F(CudaWorkerTest, TilesHandedBackFromPinnedArraysSayInPlace) {
  constexpr int64_t n = 1 << 18;  // 1 MiB of floats each: both pinned
  LargeArrayPtr x(allocLargeArray(n, sizeof(float), nullptr));
  LargeArrayPtr y(allocLargeArray(n, sizeof(float), nullptr));
  examples::SaxpyBlock block(2.0f, static_cast<float*>(x.get()), static_cast<float*>(y.get()), n);
  std::optional<ParLayout> layout = buildLayout(block, *worker->pickSource(block.sourceText()), 0,
                                                n, 0, n);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(worker->prepareBlock(block, block.sourceText(), &*layout, 65536));
  fake.setDeferred(1);
  auto t0 = std::make_shared<ParTile>(0, 0, 65536);
  auto t1 = std::make_shared<ParTile>(1, 65536, 131072);
  ASSERT_TRUE(worker->issueTile(t0, block, block.sourceText(), &*layout));
  ASSERT_TRUE(worker->issueTile(t1, block, block.sourceText(), &*layout));
  fake.failKernel(1, cuda::kCudaErrorIllegalAddress);
  fake.complete(fake.recordedEvent(2));  // t0's done event: its kernel fails
  ot::testing::CaptureStdout capture;
  EXPECT_EQ(worker->pollTile(), nullptr);
  capture.finish();
  EXPECT_TRUE(worker->isLost());
  ParTiles back = worker->takeOrphanTiles();
  ASSERT_EQ(back, (ParTiles{t0, t1}));
  EXPECT_TRUE(t0->inPlace);
  EXPECT_TRUE(t1->inPlace);
  EXPECT_FALSE(t0->done);
  std::vector<FakeCudaCopy> downloads = copies(kFakeDtoHAsync);
  ASSERT_EQ(downloads.size(), 2u);
  for (const FakeCudaCopy& copy : downloads) {
    EXPECT_EQ(copy.hostKind, kFakeRegistered);  // pinned, as the case needs
  }
  worker->endBlock();
}

// A failure that is not sticky (here the next tile's first event) leaves
// the earlier tiles' queued copies and kernels to run. On pinned arrays
// they write the program's memory, so the worker waits for them before any
// tile leaves it: a tile whose work completed comes back finished, none is
// handed back to run again, and nothing the worker queued runs later over
// what the program writes next.
TEST_F(CudaWorkerTest, ALossWaitsForTheQueuedWorkBeforeHandingTilesBack) {
  constexpr int64_t n = 1 << 18;  // 1 MiB of floats each: both pinned
  LargeArrayPtr xs(allocLargeArray(n, sizeof(float), nullptr));
  LargeArrayPtr ys(allocLargeArray(n, sizeof(float), nullptr));
  auto* x = static_cast<float*>(xs.get());
  auto* y = static_cast<float*>(ys.get());
  std::fill(x, x + n, 1.0f);
  std::fill(y, y + n, 1.0f);
  examples::SaxpyBlock block(2.0f, x, y, n);
  SourceView text = block.sourceText();
  std::optional<ParLayout> layout = buildLayout(block, *worker->pickSource(text), 0, n, 0, n);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(worker->prepareBlock(block, text, &*layout, 65536));
  fake.setDeferred(1);
  auto t0 = std::make_shared<ParTile>(0, 0, 65536);
  auto t1 = std::make_shared<ParTile>(1, 65536, 131072);
  ASSERT_TRUE(worker->issueTile(t0, block, text, &*layout));
  fake.fail("cuEventRecord", 1, cuda::kCudaErrorInvalidValue);  // t1's upload event
  ot::testing::CaptureStdout capture;
  EXPECT_FALSE(worker->issueTile(t1, block, text, &*layout));
  capture.finish();
  EXPECT_TRUE(worker->isLost());
  EXPECT_EQ(fake.pending(), 0);  // nothing of the worker's still queued

  // The program runs what did not finish on the CPU, then writes y[0].
  ParTiles finished;
  while (std::shared_ptr<ParTile> tile = worker->pollTile()) finished.push_back(tile);
  ParTiles rerun = worker->takeOrphanTiles();
  rerun.push_back(t1);  // refused, never taken
  EXPECT_EQ(finished, ParTiles{t0});
  EXPECT_TRUE(t0->done);
  for (const std::shared_ptr<ParTile>& tile : rerun) block.body(block.argsBase(), tile->lo, tile->hi);
  worker->endBlock();
  for (int64_t i = 0; i < 131072; ++i) ASSERT_EQ(y[i], 3.0f) << i;
  y[0] = 100.0f;
  fake.setDeferred(0);  // whatever was still queued runs now
  EXPECT_EQ(y[0], 100.0f);
  EXPECT_EQ(y[65536], 3.0f);
}

// A block over two pinned arrays of 2^18 floats, x read and y written
// (read too by saxpy, written only by "mark"), prepared in tiles of 65536.
class PinnedLossTest : public CudaWorkerTest {
 protected:
  static constexpr int64_t kItems = 1 << 18;
  static constexpr int64_t kTile = 65536;

  void prepare(bool writeOnly) {
    xs.reset(allocLargeArray(kItems, sizeof(float), nullptr));
    ys.reset(allocLargeArray(kItems, sizeof(float), nullptr));
    x = static_cast<float*>(xs.get());
    y = static_cast<float*>(ys.get());
    std::fill(x, x + kItems, 1.0f);
    std::fill(y, y + kItems, 1.0f);
    if (writeOnly) {
      auto mark = std::make_unique<TestBlock>(
          48, testPtx(" size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 byval", "mark", 48, 2));
      mark->arrays[0] = TestArray{kItems * 4, true, false};
      mark->arrays[1] = TestArray{kItems * 4, false, true};
      mark->put(24, x);
      mark->put(32, y);
      block = std::move(mark);
    } else {
      block = std::make_unique<examples::SaxpyBlock>(2.0f, x, y, kItems);
    }
    layout = buildLayout(*block, *worker->pickSource(text()), 0, kItems, 0, kItems);
    ASSERT_TRUE(layout);
    ASSERT_TRUE(worker->prepareBlock(*block, text(), &*layout, kTile));
  }
  SourceView text() const { return block->sourceText(); }
  bool issue(const std::shared_ptr<ParTile>& tile) {
    return worker->issueTile(tile, *block, text(), &*layout);
  }

  LargeArrayPtr xs;
  LargeArrayPtr ys;
  float* x = nullptr;
  float* y = nullptr;
  std::unique_ptr<ParChunk> block;
  std::optional<ParLayout> layout;
};

constexpr const char* kLostLine = "error: par: a CUDA tile failed on cuda:Fake GPU Zero\n";
constexpr const char* kMayStillWriteLine =
    "error: par: cuda:Fake GPU Zero was lost with work it could not wait for; the program's "
    "memory may still be written, so the block fails\n";

// A loss whose waits fail, for an array read and written and one written
// only. t0 is in flight; t1's issue fails at its done event, its copies and
// kernel queued; the waits fail as each case says, doing nothing, so that
// the work stays queued until the fake runs it all at the end. Either a
// wait the worker falls back to answers, and then nothing of its work runs
// after the program's next writes, or the worker cannot know, and every
// tile it gives up is marked and the block fails with its line.
TEST_F(PinnedLossTest, ALossWhoseWaitsFailLeavesNoWorkToRunOverTheProgramsWrites) {
  struct Case {
    const char* name;
    // Each entry's nth call from the issue of t1 fails: that call only, or
    // with `lasting` every one from it on.
    std::vector<std::pair<const char*, int>> failing;
    bool lasting;
  };
  const Case cases[] = {
      {"the loss's own event wait", {{"cuEventSynchronize", 1}}, false},
      {"its event and stream waits", {{"cuEventSynchronize", 1}, {"cuStreamSynchronize", 1}},
       false},
      {"the refused tile's waits", {{"cuEventSynchronize", 2}, {"cuStreamSynchronize", 1}}, false},
      {"every wait",
       {{"cuEventSynchronize", 1}, {"cuStreamSynchronize", 1}, {"cuCtxSynchronize", 1}},
       true},
  };
  for (bool writeOnly : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (writeOnly ? ", written only" : ", read and written"));
      fake.reset();
      worker = ParCudaWorker::open(0);
      ASSERT_NE(worker, nullptr);
      prepare(writeOnly);
      fake.setDeferred(1);
      auto t0 = std::make_shared<ParTile>(0, 0, kTile);
      auto t1 = std::make_shared<ParTile>(1, kTile, 2 * kTile);
      ASSERT_TRUE(issue(t0));
      fake.fail("cuEventRecord", 3, cuda::kCudaErrorInvalidValue);  // t1's done event
      for (const auto& [entry, nth] : c.failing) {
        if (c.lasting) {
          fake.failFrom(entry, nth, cuda::kCudaErrorIllegalAddress);
        } else {
          fake.fail(entry, nth, cuda::kCudaErrorIllegalAddress);
        }
      }
      ot::testing::CaptureStdout capture;
      EXPECT_FALSE(issue(t1));
      const std::string lines = capture.finish();
      EXPECT_TRUE(worker->isLost());
      ParTiles finished;
      while (std::shared_ptr<ParTile> tile = worker->pollTile()) finished.push_back(tile);
      ParTiles orphans = worker->takeOrphanTiles();
      if (!c.lasting) {
        EXPECT_EQ(lines, kLostLine);
        EXPECT_EQ(fake.pending(), 0) << "nothing of the worker's is still queued";
        EXPECT_EQ(finished, ParTiles{t0});
        EXPECT_TRUE(t0->done);
        EXPECT_TRUE(orphans.empty());
        EXPECT_FALSE(t1->inPlace);
      } else {
        EXPECT_EQ(lines, std::string(kLostLine) + kMayStillWriteLine);
        EXPECT_GT(fake.pending(), 0);
        EXPECT_TRUE(finished.empty());
        EXPECT_EQ(orphans, ParTiles{t0});
        EXPECT_TRUE(t0->inPlace);
        EXPECT_TRUE(t1->inPlace) << "refused with its work perhaps still queued";
      }
      worker->endBlock();
      // The program writes the first item of each tile; then whatever was
      // still queued runs. Where the block fails, that is what it says.
      y[0] = 100.0f;
      y[kTile] = 100.0f;
      fake.setDeferred(0);
      if (!c.lasting) {
        EXPECT_EQ(y[0], 100.0f);
        EXPECT_EQ(y[kTile], 100.0f);
      }
      EXPECT_EQ(y[2 * kTile], 1.0f);  // never issued
    }
  }
}

// The driver's side: a tile whose first issue fails with every wait
// failing is refused, with nothing else in flight to hand back, and its
// mark alone fails the block.
TEST_F(PinnedLossTest, ARefusedTileWhoseWorkMayStillRunFailsTheDrivenBlock) {
  prepare(true);
  fake.fail("cuEventRecord", 3, cuda::kCudaErrorInvalidValue);  // the first tile's done event
  for (const char* entry : {"cuEventSynchronize", "cuStreamSynchronize", "cuCtxSynchronize"}) {
    fake.failFrom(entry, 1, cuda::kCudaErrorIllegalAddress);
  }
  worker->endBlock();
  ot::testing::CaptureStdout capture;
  DriveStats stats = driveBlock({worker}, *block, kItems, kTile);
  EXPECT_EQ(capture.finish(), std::string(kLostLine) + kMayStillWriteLine);
  EXPECT_TRUE(stats.lost);
  EXPECT_TRUE(stats.unrecoverable);
  ASSERT_FALSE(stats.unfinished.empty());
  EXPECT_EQ(stats.unfinished[0]->worker, nullptr);  // refused, never taken
  EXPECT_TRUE(stats.unfinished[0]->inPlace);
  EXPECT_TRUE(stats.faults.empty());
}

// A sticky error fails every wait as well: whether the work it stopped
// will still write is not known, so a pinned array written only marks its
// tiles as one read too does.
TEST_F(PinnedLossTest, TilesHandedBackAfterAStickyErrorAreMarkedForAnArrayWrittenOnly) {
  prepare(true);
  fake.setDeferred(1);
  auto t0 = std::make_shared<ParTile>(0, 0, kTile);
  ASSERT_TRUE(issue(t0));
  fake.failKernel(1, cuda::kCudaErrorIllegalAddress);
  fake.complete(fake.recordedEvent(2));  // t0's done event: its kernel fails
  ot::testing::CaptureStdout capture;
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_EQ(capture.finish(), std::string(kLostLine) + kMayStillWriteLine);
  ASSERT_EQ(worker->takeOrphanTiles(), ParTiles{t0});
  EXPECT_TRUE(t0->inPlace);
  std::vector<FakeCudaCopy> downloads = copies(kFakeDtoHAsync);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].hostKind, kFakeRegistered);  // pinned, as the case needs
  worker->endBlock();
}

// A context the driver will not make current leaves nothing to call: the
// tile is refused, the worker lost, and no call goes out without it.
TEST_F(RingTest, AContextThatCannotBeMadeCurrentEndsTheWorker) {
  prepare(300, 100);
  std::thread([&] {
    fake.fail("cuCtxSetCurrent", 1, cuda::kCudaErrorInvalidContext);
    ot::testing::CaptureStdout capture;
    auto t0 = std::make_shared<ParTile>(0, 0, 100);
    EXPECT_FALSE(worker->issueTile(t0, *block, text(), &*layout));
    EXPECT_EQ(capture.finish(), kLostLine);
    EXPECT_TRUE(worker->isLost());
    EXPECT_EQ(t0->worker, nullptr);
  }).join();
  EXPECT_EQ(fake.contextFaults(), 0u);
  EXPECT_EQ(fake.calls("cuMemcpyHtoDAsync_v2"), 0u);
  worker->endBlock();
}

TEST_F(RingTest, AFailedLaunchEndsTheWorkerAndLeavesItsTileAlone) {
  prepare(300, 100);
  fake.setDeferred(1);
  std::shared_ptr<ParTile> t0 = issue(0, 0, 100);
  fake.fail("cuLaunchKernel", 1, 719);
  ot::testing::CaptureStdout capture;
  auto t1 = std::make_shared<ParTile>(1, 100, 200);
  EXPECT_FALSE(worker->issueTile(t1, *block, text(), &*layout));
  EXPECT_EQ(capture.finish(), "error: par: a CUDA tile failed on cuda:Fake GPU Zero\n");
  EXPECT_TRUE(worker->isLost());
  EXPECT_EQ(t1->worker, nullptr);
  // The injected failure is not sticky: t0's queued work still ran, so it
  // comes back finished rather than to be run again.
  EXPECT_EQ(worker->pollTile(), t0);
  EXPECT_TRUE(t0->done);
  EXPECT_TRUE(worker->takeOrphanTiles().empty());
  worker->endBlock();
  expectSaxpy(0, 100);
}

// The contract driver gives a lost worker up instead of waiting for ever.
TEST_F(CudaWorkerTest, TheDriverStopsAtALostWorker) {
  std::vector<float> x(1000, 1.0f);
  std::vector<float> y(1000, 0.0f);
  examples::SaxpyBlock block(1.0f, x.data(), y.data(), 1000);
  fake.failKernel(3, cuda::kCudaErrorIllegalAddress);
  ot::testing::CaptureStdout capture;
  DriveStats stats = driveBlock({worker}, block, 1000, 100);
  EXPECT_EQ(capture.finish(), "error: par: a CUDA tile failed on cuda:Fake GPU Zero\n");
  EXPECT_TRUE(stats.started);
  EXPECT_TRUE(stats.lost);
  EXPECT_FALSE(stats.finished);
  // The third kernel fails as it is launched, so its issue is refused. The
  // error is sticky: the two tiles that ran before it are not collected
  // either, they come back to be run elsewhere, oldest first, before the
  // tiles never issued; the driver took them from the worker before endBlock.
  EXPECT_TRUE(stats.collected.empty());
  EXPECT_TRUE(stats.faults.empty());
  std::vector<int64_t> unfinished;
  for (const std::shared_ptr<ParTile>& tile : stats.unfinished) {
    unfinished.push_back(tile->index);
    EXPECT_FALSE(tile->done) << tile->index;
  }
  EXPECT_EQ(unfinished, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(stats.unfinished.size(), 10u);
  EXPECT_EQ(stats.unfinished[0]->worker, worker);  // handed back by it
  EXPECT_EQ(stats.unfinished[2]->worker, nullptr);  // refused, never taken
  EXPECT_TRUE(worker->takeOrphanTiles().empty());
}

}  // namespace
}  // namespace ot
