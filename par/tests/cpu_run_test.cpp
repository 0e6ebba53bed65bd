/*
 * Tests how a block is cut into pieces and run on a pool of worker lanes, fixed at 8 for the whole
 * process. `TracedRun` gives each item an atomic hit counter and records, through `TracingChunk`,
 * the ranges merged back in order, so one check shows every item ran once and the pieces tile the
 * span. `runOnLanes` either finishes the whole span and returns true, or declines, returns false
 * and leaves the chunk untouched. It declines with fewer than two threads, one item, busy lanes, a
 * held lane lock or a chunk that cannot be cloned. `runOnCpu` always finishes: on the lanes, on
 * fresh threads when the lanes are busy, or on the caller.
 */
#include "par/cpu_run.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "par/chunk.h"
#include "par/cpu_lanes.h"
#include "par/tests/tracing_chunk.h"
#include "runtime/testing/capture_stdout.h"

namespace ot::cpu_run_test {
namespace {

// The pool is sized once per process: every case here sees 8 lanes.
[[maybe_unused]] const bool kThreadsSet = (setenv("OT_PAR_THREADS", "8", 1), true);

// A run over [lo, hi): hits and ranges of one block.
struct TracedRun {
  // One counter per item: `expectWhole` reads `hits[i]` as item `lo + i`, so a range that starts
  // at -50 still indexes from zero.
  TracedRun(int64_t lo, int64_t hi, SourceView source = "// otrun cpu")
      : hits(static_cast<size_t>(hi - lo)), chunk(&hits, lo, source), lo(lo), hi(hi) {}

  // Every item exactly once, and the merged ranges tile [lo, hi) in order.
  void expectWhole() const {
    // A count of 0 means an item was skipped and 2 means two pieces overlapped; the ASSERT stops
    // at the first bad item.
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].load(), 1) << "item " << lo + static_cast<int64_t>(i);
    }
    // Adjacent merged ranges must meet exactly, so {0,16},{16,33} passes while a gap or an overlap
    // fails at that merge.
    ASSERT_FALSE(chunk.ranges.empty());
    EXPECT_EQ(chunk.ranges.front().first, lo);
    EXPECT_EQ(chunk.ranges.back().second, hi);
    for (size_t k = 1; k < chunk.ranges.size(); ++k) {
      ASSERT_EQ(chunk.ranges[k - 1].second, chunk.ranges[k].first) << "merge " << k;
    }
  }
  // A declined run must not even set `start` and `end`, so both are still zero here, as are every
  // counter and the range list.
  bool untouched() const {
    for (const auto& hit : hits) {
      if (hit.load() != 0) return false;
    }
    return chunk.ranges.empty() && chunk.start == 0 && chunk.end == 0;
  }

  // `hits` is declared before `chunk` because members are built in declaration order and the chunk
  // keeps a pointer to `hits`.
  std::vector<std::atomic<int>> hits;
  TracingChunk chunk;
  int64_t lo;
  int64_t hi;
};

struct CoarseCase {
  const char* text;
  bool coarse;
  // Printing the header text in quotes makes a failing row readable in gtest's parameter output.
  friend std::ostream& operator<<(std::ostream& out, const CoarseCase& c) { return out << '"' << c.text << '"'; }
};

class CoarseHeaderTable : public ::testing::TestWithParam<CoarseCase> {};

TEST_P(CoarseHeaderTable, SizeTokenWithoutLoop) {
  EXPECT_EQ(cpuHeaderIsCoarse(GetParam().text), GetParam().coarse) << GetParam().text;
}

// In these rows a `size` token on the first line (`size`, `size=4`, `sizes`) marks a coarse header
// unless the word `loop` is on that same line. `looping` does not count as `loop`, a token on the
// next line is ignored, and `//otrun` without the space is not a header.
INSTANTIATE_TEST_SUITE_P(
    Headers, CoarseHeaderTable,
    ::testing::Values(CoarseCase{"", false}, CoarseCase{"// otrun cpu", false},
                      CoarseCase{"// otrun cpu size=4", true}, CoarseCase{"// otrun cpu size", true},
                      CoarseCase{"// otrun cpu sizes", true},
                      CoarseCase{"// otrun cpu size=4 loop", false},
                      CoarseCase{"// otrun cpu loop size=4", false},
                      CoarseCase{"// otrun cpu size=4 loop\nx", false},
                      CoarseCase{"// otrun cpu looping size=4", true},
                      CoarseCase{"// otrun cpu\n size=4", false},
                      CoarseCase{"// otrun spirv=12 size=4", true},  // GPU texts are read too
                      CoarseCase{"//otrun cpu size=4", false}, CoarseCase{"// otrun", false}));

struct PieceCase {
  int32_t count;
  int64_t items;
  bool coarse;
  int32_t pieces;
  friend std::ostream& operator<<(std::ostream& out, const PieceCase& c) {
    return out << c.items << (c.coarse ? " coarse" : " fine") << " over " << c.count;
  }
};

class PieceCountTable : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceCountTable, FineAndCoarse) {
  const PieceCase& c = GetParam();
  EXPECT_EQ(pieceCount(c.count, c.items, c.coarse), c.pieces);
}

// Fine plans stay under eight pieces per lane in these rows (1000 items over 8 gives 62, and huge
// counts stop at 64 and 16); coarse plans give one piece per lane.
INSTANTIATE_TEST_SUITE_P(Plans, PieceCountTable,
                         ::testing::Values(PieceCase{4, 100, false, 6}, PieceCase{4, 10000, true, 4},
                                           PieceCase{4, 600, true, 4}, PieceCase{8, 1000, false, 62},
                                           PieceCase{8, 100000, false, 64},
                                           PieceCase{3, 3, false, 3},
                                           PieceCase{2, int64_t{1} << 62, false, 16}));

TEST(PieceShares, HundredItemsOverFourLanes) {
  // Lane 0 owns no piece beyond piece 0; 1 owns 1 and 2; 2 owns 3; 3 owns 4, 5.
  EXPECT_EQ(pieceShareEnd(6, 0, 4), 1);
  EXPECT_EQ(pieceShareEnd(6, 1, 4), 3);
  EXPECT_EQ(pieceShareEnd(6, 2, 4), 4);
  EXPECT_EQ(pieceShareEnd(6, 3, 4), 6);
}

// Six pieces of 100 items split at floor(100·k/6): 16.67 becomes 16, 33.3 becomes 33, then 50, 66
// and 83.
TEST(RunOnLanes, FineBlockCutsAsPlanned) {
  TracedRun run(0, 100);
  ASSERT_TRUE(runOnLanes(run.chunk, 0, 100, 4));
  run.expectWhole();
  std::vector<Range> expected = {{0, 16}, {16, 33}, {33, 50}, {50, 66}, {66, 83}, {83, 100}};
  EXPECT_EQ(run.chunk.ranges, expected);
}

TEST(RunOnLanes, ReportsItsPlan) {
  // The variable is unset after the capture has finished so no later case prints a report.
  setenv("OT_PAR_REPORT", "1", 1);
  TracedRun run(10, 13);
  testing::CaptureStdout capture;
  // Only 3 items exist, so 8 requested lanes shrink to 3 pieces on 3 lanes, one item each.
  ASSERT_TRUE(runOnLanes(run.chunk, 10, 13, 8));
  std::string out = capture.finish();
  unsetenv("OT_PAR_REPORT");
  run.expectWhole();
  EXPECT_EQ(run.chunk.ranges.size(), 3u);
  EXPECT_EQ(out, "par: 3 items in 3 pieces over 3 lanes\n");
}

// Every item runs exactly once over sizes, thread counts and parities, with
// the merges in piece order.
TEST(RunOnLanes, EveryItemOnceOverARandomGrid) {
  const char* sources[] = {"// otrun cpu", "// otrun cpu pairs=0", "// otrun cpu pairs=1",
                           "// otrun cpu size=64", "// otrun cpu size=64 pairs=0"};
  // A fixed seed keeps the 300 rounds the same on every run.
  std::mt19937_64 random(11);
  for (int round = 0; round < 300; ++round) {
    // At least two items, since one item always declines; `lo` may be negative and odd, which
    // tests the pairs parity at odd bases.
    int64_t items = 2 + static_cast<int64_t>(random() % 3000);
    int64_t lo = static_cast<int64_t>(random() % 101) - 50;
    int32_t want = 2 + static_cast<int32_t>(random() % 12);
    SourceView source = sources[random() % std::size(sources)];
    TracedRun run(lo, lo + items, source);
    ASSERT_TRUE(runOnLanes(run.chunk, lo, lo + items, want)) << round;
    SCOPED_TRACE(::testing::Message() << "items " << items << " lo " << lo << " want " << want
                                      << " " << source);
    run.expectWhole();
    // Every run has to release its lanes before returning, or the next round would find them busy
    // and decline.
    ASSERT_EQ(busyLanes(), 0);
  }
}

// The edge a pairs parity could push outside the range: no items, no run.
TEST(RunOnLanes, EmptyRangeRunsNothing) {
  // `hi` is the item count here, so it covers an empty range and a reversed one; both count as
  // done (true) without touching the chunk.
  for (int64_t items : {int64_t{0}, int64_t{-5}}) {
    TracedRun run(0, 1, "// otrun cpu pairs=0");
    EXPECT_TRUE(runOnLanes(run.chunk, 0, items, 8));
    EXPECT_TRUE(run.untouched());
  }
}

TEST(RunOnLanes, DeclinesLeavingTheChunkUntouched) {
  TracedRun run(0, 1000);
  EXPECT_FALSE(runOnLanes(run.chunk, 0, 1000, 1));  // fewer than two threads
  EXPECT_FALSE(runOnLanes(run.chunk, 0, 1, 8));     // one item is one thread
  // The claim must be released again, or every later run in this process would find a lane busy.
  ASSERT_TRUE(claimLanes(1));                       // the lanes are in use
  EXPECT_FALSE(runOnLanes(run.chunk, 0, 1000, 8));
  releaseLanes(1);
  EXPECT_TRUE(run.untouched());

  UnclonableChunk unclonable(&run.hits, 0, "// otrun cpu");
  // Lanes run clones only, so a chunk that cannot be cloned is declined even with every lane free.
  EXPECT_FALSE(runOnLanes(unclonable, 0, 1000, 8));
  EXPECT_TRUE(run.untouched());
  EXPECT_TRUE(unclonable.ranges.empty());
  EXPECT_EQ(busyLanes(), 0);
}

// The holder takes `laneLock()` and parks on `gate` until `finished` is set. The main thread waits
// for `locked` first, so `runOnLanes` surely runs while the lock is held and must return false
// rather than block.
TEST(RunOnLanes, DeclinesWhileAnotherThreadHoldsTheLock) {
  std::mutex gate;
  std::condition_variable changed;
  bool locked = false;
  bool finished = false;
  std::thread holder([&] {
    std::lock_guard<std::mutex> held(laneLock());
    std::unique_lock<std::mutex> lock(gate);
    locked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return finished; });
  });
  {
    std::unique_lock<std::mutex> lock(gate);
    changed.wait(lock, [&] { return locked; });
  }
  TracedRun run(0, 1000);
  EXPECT_FALSE(runOnLanes(run.chunk, 0, 1000, 8));
  EXPECT_TRUE(run.untouched());
  {
    std::lock_guard<std::mutex> lock(gate);
    finished = true;
  }
  changed.notify_all();
  holder.join();
}

// A sum of doubles of very different sizes: any change in how the pieces
// are cut or merged changes the bits of the result.
class SumChunk final : public ParBodyChunkOf<SumChunk> {
 public:
  // The record starts as eight zero bytes, which is the double 0.0.
  explicit SumChunk(const std::vector<double>* values)
      : ParBodyChunkOf(std::vector<uint8_t>(sizeof(double)), "sum"), values(values) {}
  void body(uint8_t* record, int64_t lo, int64_t hi) override {
    double sum;
    // `memcpy` moves the double in and out of the byte record without an aligned or aliased
    // pointer.
    std::memcpy(&sum, record, sizeof sum);
    for (int64_t i = lo; i < hi; ++i) sum += (*values)[static_cast<size_t>(i)];
    std::memcpy(record, &sum, sizeof sum);
  }
  void mergeArgs(uint8_t* destination, const uint8_t* source) override {
    double a;
    double b;
    std::memcpy(&a, destination, sizeof a);
    std::memcpy(&b, source, sizeof b);
    a += b;
    std::memcpy(destination, &a, sizeof a);
  }
  void resetArgs(uint8_t* record) override { std::memset(record, 0, sizeof(double)); }
  double total() const {
    double sum;
    std::memcpy(&sum, args.data(), sizeof sum);
    return sum;
  }
  const std::vector<double>* values;
};

// Ten runs at the same lane count must give the same bits, so cutting and merging must be
// deterministic; the bits are compared, not the values.
TEST(RunOnCpu, ReductionsAreBitIdenticalAtAFixedLaneCount) {
  std::mt19937_64 random(3);
  std::vector<double> values(200000);
  // `ldexp(m, -e)` with e in 0..59 spreads the values across about sixty binary orders of
  // magnitude.
  for (double& v : values) v = std::ldexp(static_cast<double>(random() % 1000003), -static_cast<int>(random() % 60));
  uint64_t first = 0;
  for (int round = 0; round < 10; ++round) {
    SumChunk chunk(&values);
    runOnCpu(chunk, 0, static_cast<int64_t>(values.size()));
    double total = chunk.total();
    uint64_t bits;
    std::memcpy(&bits, &total, sizeof bits);
    if (round == 0) first = bits;
    ASSERT_EQ(bits, first) << "round " << round;
  }
}

TEST(RunOnCpu, OneItemRunsOnTheCaller) {
  TracedRun run(41, 42);
  runOnCpu(run.chunk, 41, 42);
  run.expectWhole();
  EXPECT_EQ(run.chunk.ranges.size(), 1u);
}

// Three items give three one-item pieces, as in the `{3, 3, false, 3}` row.
TEST(RunOnCpu, ThreeItemsUseThreeThreads) {
  TracedRun run(0, 3);
  runOnCpu(run.chunk, 0, 3);
  run.expectWhole();
  std::vector<Range> expected = {{0, 1}, {1, 2}, {2, 3}};
  EXPECT_EQ(run.chunk.ranges, expected);
}

TEST(RunOnCpu, FollowsOtParThreadsOnEachCall) {
  // The count is restored before any assert, so a failing `expectWhole` cannot leave later cases
  // at 2 threads.
  setenv("OT_PAR_THREADS", "2", 1);
  TracedRun run(0, 1000);
  runOnCpu(run.chunk, 0, 1000);
  setenv("OT_PAR_THREADS", "8", 1);
  run.expectWhole();
  EXPECT_EQ(run.chunk.ranges.size(), 16u);  // 2 threads x 8 pieces
}

// With lane 0 claimed `runOnCpu` cannot use the pool and starts 8 fresh threads, one part each.
// Under `pairs=0` every part after the first starts at an even item.
TEST(RunOnCpu, FallsBackToFreshThreadsWhenTheLanesAreBusy) {
  TracedRun run(0, 999, "// otrun cpu pairs=0");
  ASSERT_TRUE(claimLanes(1));
  runOnCpu(run.chunk, 0, 999);
  releaseLanes(1);
  run.expectWhole();
  ASSERT_EQ(run.chunk.ranges.size(), 8u);  // one part per thread
  for (size_t k = 1; k < 8; ++k) EXPECT_EQ(run.chunk.ranges[k].first % 2, 0);
}

// Without a clone the whole span is one range run on the calling thread.
TEST(RunOnCpu, UnclonableBlockRunsWholeOnTheCaller) {
  std::vector<std::atomic<int>> hits(500);
  UnclonableChunk chunk(&hits, 0, "// otrun cpu");
  runOnCpu(chunk, 0, 500);
  std::vector<Range> expected = {{0, 500}};
  EXPECT_EQ(chunk.ranges, expected);
  for (const auto& hit : hits) ASSERT_EQ(hit.load(), 1);
}

// Two callers at once: one gets the lanes, the other falls back; both are
// whole, and neither waits for the other's lock.
TEST(RunOnCpu, TwoCallersAtOnce) {
  std::atomic<bool> failed{false};
  auto caller = [&](int64_t lo) {
    for (int round = 0; round < 200; ++round) {
      TracedRun run(lo, lo + 5000 + round);
      runOnCpu(run.chunk, run.lo, run.hi);
      run.expectWhole();
      if (::testing::Test::HasFailure()) failed = true;
    }
  };
  std::thread a(caller, 0);
  std::thread b(caller, 1000000);
  a.join();
  b.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(busyLanes(), 0);
}

}  // namespace
}  // namespace ot::cpu_run_test
