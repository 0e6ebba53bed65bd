// ParCudaWorker through the worker contract's driver: the example blocks
// give the CPU worker's results, staged and pinned; the driver sees only
// twin views and staging buffers; unchanged arrays are not sent again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <span>

#include "gpu/cuda/tests/cuda_worker_fixture.h"
#include "par/cpu_worker.h"
#include "par/examples/butterfly.h"
#include "par/examples/saxpy.h"
#include "par/examples/sum.h"
#include "par/host_array/host_array.h"
#include "par/testing/clones_run_out.h"
#include "par/testing/unmerged_hand_back.h"
#include "par/testing/worker_driver.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::CudaWorkerTest;
using testing::TestArray;
using testing::TestBlock;
using testing::testPtx;

// Float arrays either on the heap or as large host arrays (with twin views).
class Floats {
 public:
  Floats(int64_t n, bool large) : n_(n) {
    if (large) {
      large_.reset(allocLargeArray(static_cast<uint64_t>(n), sizeof(float), nullptr));
      data_ = static_cast<float*>(large_.get());
    } else {
      heap_.resize(static_cast<size_t>(n));
      data_ = heap_.data();
    }
  }
  float* data() const { return data_; }
  std::span<float> span() const { return {data_, static_cast<size_t>(n_)}; }
  void ramp(float scale) {
    for (int64_t i = 0; i < n_; ++i) data_[i] = scale * static_cast<float>(i % 97);
  }
  // [start, end) of the program's view and, when there is one, the twin's.
  bool inProgramView(const void* p) const { return within(p, data_); }
  bool inTwinView(const void* p) const {
    return large_ && within(p, static_cast<float*>(twinAddress(data_)));
  }

 private:
  bool within(const void* p, const float* start) const {
    auto* c = static_cast<const char*>(p);
    auto* s = reinterpret_cast<const char*>(start);
    return c >= s && c < s + n_ * static_cast<int64_t>(sizeof(float));
  }
  int64_t n_;
  std::vector<float> heap_;
  LargeArrayPtr large_;
  float* data_ = nullptr;
};

void expectDriven(const DriveStats& stats, int64_t tiles) {
  EXPECT_TRUE(stats.started);
  EXPECT_TRUE(stats.finished);
  EXPECT_FALSE(stats.lost);
  ASSERT_TRUE(stats.faults.empty()) << stats.faults.front();
  std::vector<int64_t> order(static_cast<size_t>(tiles));
  std::iota(order.begin(), order.end(), 0);
  EXPECT_EQ(stats.collected, order);
}

struct ExampleCase {
  const char* name;
  const char* block;  // saxpy, sum or butterfly
  int64_t n;
  int64_t tile;
  bool large;  // arrays of at least 1 MiB are pinned, smaller ones staged
};

class CudaExamplesTest : public CudaWorkerTest, public ::testing::WithParamInterface<ExampleCase> {
 protected:
  // The block over the given arrays.
  std::unique_ptr<ParChunk> make(const Floats& a, const Floats& b) const {
    const ExampleCase& c = GetParam();
    if (std::string_view(c.block) == "saxpy") {
      return std::make_unique<examples::SaxpyBlock>(3.0f, a.data(), b.data(), c.n);
    }
    if (std::string_view(c.block) == "sum")
      return std::make_unique<examples::SumBlock>(a.data(), c.n);
    return std::make_unique<examples::ButterflyBlock>(a.data(), c.n);
  }
};

TEST_P(CudaExamplesTest, GiveTheCpuWorkersResults) {
  const ExampleCase& c = GetParam();
  Floats a(c.n, c.large), b(c.n, c.large);
  Floats a0(c.n, false), b0(c.n, false);
  for (Floats* f : {&a, &a0}) f->ramp(1.0f);
  for (Floats* f : {&b, &b0}) f->ramp(-0.5f);
  std::unique_ptr<ParChunk> onGpu = make(a, b);
  std::unique_ptr<ParChunk> onCpu = make(a0, b0);

  const int64_t tiles = (c.n + c.tile - 1) / c.tile;
  expectDriven(driveBlock({worker}, *onGpu, c.n, c.tile), tiles);
  expectDriven(driveBlock({std::make_shared<ParCpuWorker>()}, *onCpu, c.n, c.tile), tiles);
  EXPECT_TRUE(std::equal(a.span().begin(), a.span().end(), a0.span().begin()));
  EXPECT_TRUE(std::equal(b.span().begin(), b.span().end(), b0.span().begin()));
  if (std::string_view(c.block) == "sum") {
    EXPECT_EQ(static_cast<examples::SumBlock&>(*onGpu).sum(),
              static_cast<examples::SumBlock&>(*onCpu).sum());
  }
  EXPECT_EQ(fake.launchCount(), tiles);

  // Every tile copy goes through a staging buffer, or (pinned) straight to
  // the array's twin view: the driver never sees the program's view.
  for (int kind : {kFakeHtoDAsync, kFakeDtoHAsync}) {
    for (const FakeCudaCopy& copy : copies(kind)) {
      EXPECT_FALSE(a.inProgramView(copy.host) || b.inProgramView(copy.host));
      if (copy.hostKind == kFakeStaging) continue;
      EXPECT_TRUE(c.large) << "a small array's slices are staged";
      EXPECT_EQ(copy.hostKind, kFakeRegistered);
      EXPECT_TRUE(a.inTwinView(copy.host) || b.inTwinView(copy.host));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, CudaExamplesTest,
    ::testing::Values(ExampleCase{"saxpy staged", "saxpy", 10000, 1024, false},
                      ExampleCase{"saxpy pinned", "saxpy", 300000, 65536, true},
                      ExampleCase{"sum staged", "sum", 100000, 4096, false},
                      ExampleCase{"sum pinned", "sum", 310000, 100000, true},
                      // The full tile runs 32769 threads, the last 65536: its
                      // partials need more than the full tile's.
                      ExampleCase{"sum with a wider last tile", "sum", 131073, 65537, false},
                      ExampleCase{"butterfly staged", "butterfly", 10006, 1002, false},
                      ExampleCase{"butterfly pinned", "butterfly", 400000, 100000, true}),
    ot::testing::RowName());

// A sum whose clones run out mid-block: a tile whose reductions have no
// clone to be merged into goes back to the program with a line, rather than
// finishing without its share of the sum; the block ends equal to the CPU's.
TEST_F(CudaWorkerTest, ATileWhoseReductionsCannotBeMergedIsHandedBack) {
  const struct {
    const char* name;
    int64_t n, tile;
    bool large;
  } cases[] = {{"staged", 100000, 4096, false}, {"pinned", 310000, 65536, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    Floats x(c.n, c.large);
    x.ramp(1.0f);
    // The offer, the start and the preparation take one clone each, the
    // first two tiles the rest.
    ot::testing::ClonesRunOut<examples::SumBlock> block(5, x.data(), c.n);
    ot::testing::CaptureStdout capture;
    DriveStats run = driveBlock({worker}, block, c.n, c.tile);
    const std::string report = capture.finish();
    const auto tiles = static_cast<size_t>((c.n + c.tile - 1) / c.tile);
    ot::testing::expectHandedBackUnmerged(run, report, worker->name(), 2, tiles - 2, false);
    runTilesOnTheCpu(block, run.unfinished);
    double expected = 0;
    for (float v : x.span()) expected += v;
    EXPECT_EQ(block.sum(), expected);
  }
}

// The same hand-back for a block that changes an array (y += 1, and a
// count as the reduction). Staged, the tile's slice is not copied out, so
// the program's memory is as it was. Pinned, its download already wrote y
// in place: where the block also reads y, running the tile again would add
// twice, so it comes back marked and the block fails; an array it only
// writes takes the same bytes again, and its tiles come back unmarked.
TEST_F(CudaWorkerTest, ATileHandedBackUnmergedChangedNothingOrIsMarked) {
  constexpr int64_t n = 1 << 18, tile = 65536;  // 1 MiB of floats; 4 tiles
  const struct {
    const char* name;
    bool pinned;
    bool writeOnly;
    bool marked;
  } cases[] = {{"staged, read and written", false, false, false},
               {"pinned, read and written", true, false, true},
               {"pinned, written only", true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    LargeArrayPtr large(c.pinned ? allocLargeArray(n, sizeof(float), nullptr) : nullptr);
    std::vector<float> heap(c.pinned ? 0 : n);
    float* y = c.pinned ? static_cast<float*>(large.get()) : heap.data();
    std::fill(y, y + n, 1.0f);
    // The offer, the start and the preparation take one clone each, the
    // first tile the last.
    ot::testing::ClonesRunOut<TestBlock> block(
        4, 40, testPtx(" size=40 buf=24:0:4 fp=0:1:0:1 red=32:8 byval", "bump", 40, 2));
    block.arrays[0] = TestArray{n * 4, false, c.writeOnly};
    block.put(24, y);
    ot::testing::CaptureStdout capture;
    DriveStats run = driveBlock({worker}, block, n, tile);
    const std::string report = capture.finish();
    ot::testing::expectHandedBackUnmerged(run, report, worker->name(), 1, 3, c.marked);
    double count = 0;
    std::memcpy(&count, block.argsBase() + 32, sizeof count);
    EXPECT_EQ(count, static_cast<double>(tile));  // tile 0's share only
    if (!c.writeOnly) {
      EXPECT_EQ(y[0], 2.0f);
      for (int64_t i : {tile, n - 1}) EXPECT_EQ(y[i], c.pinned ? 2.0f : 1.0f) << i;
    }
    const std::vector<FakeCudaCopy> downloads = copies(kFakeDtoHAsync);
    EXPECT_EQ(std::any_of(downloads.begin(), downloads.end(),
                          [](const FakeCudaCopy& d) { return d.hostKind == kFakeRegistered; }),
              c.pinned)
        << "pinned or staged, as the case needs";
  }
}

// The sum block three times over one unchanged 1 MiB array, then once
// after the program wrote it.
TEST_F(CudaWorkerTest, UnchangedSlicedArraysAreSentOnce) {
  constexpr int64_t n = 1 << 18;
  Floats x(n, true);
  x.ramp(1.0f);
  auto run = [&](std::string* report = nullptr) {
    fake.reset();
    if (report != nullptr) setenv("OT_PAR_REPORT", "1", 1);
    ot::testing::CaptureStdout capture;
    examples::SumBlock block(x.data(), n);
    expectDriven(driveBlock({worker}, block, n, 65536), 4);
    unsetenv("OT_PAR_REPORT");
    if (report != nullptr) *report = capture.finish();
    double expected = 0;
    for (float v : x.span()) expected += v;
    EXPECT_EQ(block.sum(), expected);
  };
  run();
  EXPECT_EQ(copies(kFakeHtoDAsync).size(), 4u);  // slice by slice
  EXPECT_TRUE(copies(kFakeHtoD).empty());
  run();  // unchanged since: the whole array goes once, no tile sends any
  ASSERT_EQ(copies(kFakeHtoD).size(), 1u);
  EXPECT_EQ(copies(kFakeHtoD)[0].bytes, uint64_t{n} * 4);
  EXPECT_TRUE(x.inTwinView(copies(kFakeHtoD)[0].host));
  EXPECT_TRUE(copies(kFakeHtoDAsync).empty());
  std::string report;
  run(&report);  // and now it is on the device already
  EXPECT_TRUE(copies(kFakeHtoD).empty());
  EXPECT_TRUE(copies(kFakeHtoDAsync).empty());
  EXPECT_NE(report.find("par: cuda:Fake GPU Zero: 1048576 bytes already on the GPU, unchanged "
                        "since\n"),
            std::string::npos)
      << report;
  x.data()[5] += 1.0f;  // the write watch sees it: a new version
  run();
  EXPECT_EQ(copies(kFakeHtoDAsync).size(), 4u);
}

// An unchanged array is sent whole only while it fits a quarter of the
// device's free memory; past that it keeps moving tile by tile.
TEST_F(CudaWorkerTest, UnchangedArraysBeyondTheBudgetMoveByTiles) {
  constexpr int64_t n = 1 << 18;  // 1 MiB, against 4 MiB free on device 1
  std::shared_ptr<ParCudaWorker> small = ParCudaWorker::open(1);
  ASSERT_NE(small, nullptr);
  Floats x(n, true);
  x.ramp(1.0f);
  for (int run = 0; run < 2; ++run) {
    fake.reset();
    examples::SumBlock block(x.data(), n);
    expectDriven(driveBlock({small}, block, n, 65536), 4);
    EXPECT_EQ(copies(kFakeHtoDAsync).size(), 4u) << run;
    EXPECT_TRUE(copies(kFakeHtoD).empty()) << run;
  }
}

// The gather block's table is a whole argument: sent once while unchanged;
// under 64 KiB it has no version and goes every time.
TEST_F(CudaWorkerTest, UnchangedWholeArgumentsAreSentOnce) {
  SourceView text = testPtx(" size=48 buf=24:0:4 buf=32:1:4 fp=1:1:0:1 byval", "gather", 48, 2);
  auto run = [&](float* table, int64_t m) -> size_t {
    fake.reset();
    std::vector<float> y(1000, 0.0f);
    TestBlock block(48, text);
    block.arrays[0] = TestArray{m * 4, true, false};
    block.arrays[1] = TestArray{1000 * 4, false, false};
    block.put(24, table);
    block.put(32, y.data());
    block.put(40, m);
    expectDriven(driveBlock({worker}, block, 1000, 250), 4);
    size_t wrong = 0;
    for (size_t i = 0; i < y.size(); ++i) wrong += y[i] != table[i % static_cast<size_t>(m)];
    EXPECT_EQ(wrong, 0u);
    return copies(kFakeHtoD).size();
  };
  Floats large(16384, true);  // 64 KiB
  large.ramp(2.0f);
  EXPECT_EQ(run(large.data(), 16384), 1u);
  EXPECT_EQ(run(large.data(), 16384), 0u);
  large.data()[7] = -1.0f;
  EXPECT_EQ(run(large.data(), 16384), 1u);
  std::vector<float> small(16383, 4.0f);  // 65532 bytes
  EXPECT_EQ(run(small.data(), 16383), 1u);
  EXPECT_EQ(run(small.data(), 16383), 1u);
}

}  // namespace
}  // namespace ot
