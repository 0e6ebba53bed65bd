#include "gpu/vulkan/tests/vulkan_worker_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "gpu/vulkan/tests/vulkan_test_kernels.h"
#include "par/cpu_worker.h"
#include "par/examples/butterfly.h"
#include "par/examples/matrix_vector.h"
#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/examples/square_sum.h"
#include "par/examples/sum.h"

namespace ot::testing {

HostFloats::HostFloats(int64_t n, Memory memory) : n_(n) {
  if (memory == Memory::kLargeArray) {
    large_.reset(allocLargeArray(static_cast<uint64_t>(n), sizeof(float), nullptr));
    data_ = static_cast<float*>(large_.get());
  } else {
    heap_.assign(static_cast<size_t>(n), 0.0f);
    data_ = heap_.data();
  }
}

void HostFloats::ramp(float scale, float offset) {
  for (int64_t i = 0; i < n_; ++i) data_[i] = scale * static_cast<float>(i % 97) + offset;
}

DoubleBlock::DoubleBlock(const float* x, float* y, int64_t n)
    : ExampleBlock(TwoArrayRecord{.x = x, .y = y, .n = n}, "double") {}

void DoubleBlock::body(uint8_t* bytes, int64_t lo, int64_t hi) {
  TwoArrayRecord r = examples::readRecord<TwoArrayRecord>(bytes);
  for (int64_t i = lo; i < hi; ++i) r.y[i] = 2.0f * r.x[i];
}

SourceView DoubleBlock::sourceText() const {
  static const SourceView text = spirvText(double32Words(), kHeaderTokens);
  return text;
}

int64_t DoubleBlock::arrayBytes(uint32_t id) const {
  return id <= 1 ? record().n * int64_t{sizeof(float)} : -1;
}

HaloBlock::HaloBlock(const float* x, float* y, int64_t n)
    : ExampleBlock(TwoArrayRecord{.x = x, .y = y, .n = n}, "halo") {}

void HaloBlock::body(uint8_t* bytes, int64_t lo, int64_t hi) {
  TwoArrayRecord r = examples::readRecord<TwoArrayRecord>(bytes);
  for (int64_t i = lo; i < hi; ++i) {
    float left = i > 0 ? r.x[i - 1] : 0.0f;
    r.y[i] += left + r.x[i] + r.x[i + 1];
  }
}

SourceView HaloBlock::sourceText() const {
  static const SourceView text = spirvText(haloAddWords(), kHeaderTokens);
  return text;
}

int64_t HaloBlock::arrayBytes(uint32_t id) const {
  if (id > 1) return -1;
  return (id == 0 ? record().n + 1 : record().n) * int64_t{sizeof(float)};
}

ExampleOutcome runExample(Example example, Memory memory, int64_t n, int64_t tileItems,
                          const std::vector<std::shared_ptr<ParWorker>>& workers) {
  ExampleOutcome outcome;
  switch (example) {
    case Example::kSaxpy: {
      HostFloats x(n, memory), y(n, memory);
      x.ramp(0.5f, 0.0f);
      y.ramp(2.0f, 1.0f);
      examples::SaxpyBlock block(3.0f, x.data(), y.data(), n);
      outcome.stats = driveBlock(workers, block, n, tileItems);
      outcome.values = y.values();
      break;
    }
    case Example::kSum: {
      HostFloats x(n, memory);
      x.ramp(1.0f, 0.0f);
      examples::SumBlock block(x.data(), n);
      outcome.stats = driveBlock(workers, block, n, tileItems);
      outcome.sum = block.sum();
      break;
    }
    case Example::kButterfly: {
      HostFloats v(n, memory);
      v.ramp(1.0f, -3.0f);
      examples::ButterflyBlock block(v.data(), n);
      outcome.stats = driveBlock(workers, block, n, tileItems);
      outcome.values = v.values();
      break;
    }
    case Example::kMatrixVector: {
      const int64_t cols = 7;
      HostFloats a(n * cols, memory), x(cols, memory), y(n, memory);
      a.ramp(0.25f, 0.0f);
      x.ramp(1.0f, 1.0f);
      examples::MatrixVectorBlock block(a.data(), x.data(), y.data(), cols);
      outcome.stats = driveBlock(workers, block, n, tileItems);
      outcome.values = y.values();
      break;
    }
    case Example::kSquareSumDeviceFold:
    case Example::kSquareSumHostFold: {
      HostFloats x(n, memory);
      x.ramp(1.0f, 0.0f);
      examples::SquareSumBlock block(x.data(), n, example == Example::kSquareSumDeviceFold);
      outcome.stats = driveBlock(workers, block, n, tileItems);
      outcome.sum = block.sum();
      break;
    }
  }
  return outcome;
}

const std::vector<DrivenCase> kDrivenExamples = {
    {"saxpy imported in place", Example::kSaxpy, Memory::kLargeArray, 100000, 4096, true},
    {"saxpy in mapped copies", Example::kSaxpy, Memory::kHeap, 100000, 4096, true},
    {"sum folded on the host", Example::kSum, Memory::kLargeArray, 250000, 8192, true},
    {"sum in a mapped copy", Example::kSum, Memory::kHeap, 30000, 4096, true},
    {"butterfly imported in place", Example::kButterfly, Memory::kLargeArray, 90002, 4096, true},
    {"butterfly in a mapped copy", Example::kButterfly, Memory::kHeap, 9002, 1024, true},
    {"matrix vector stays on the cpu", Example::kMatrixVector, Memory::kHeap, 5000, 1024, false},
    {"square sum folded on the device", Example::kSquareSumDeviceFold, Memory::kLargeArray, 300001,
     131072, true},
    {"square sum folded on the host", Example::kSquareSumHostFold, Memory::kHeap, 300001, 65536,
     true},
};

void expectEqualsTheCpuWorker(const std::shared_ptr<ParWorker>& vulkan, const DrivenCase& c) {
  ExampleOutcome gpu = runExample(c.example, c.memory, c.items, c.tileItems, vulkanThenCpu(vulkan));
  ExampleOutcome cpu =
      runExample(c.example, c.memory, c.items, c.tileItems, {std::make_shared<ParCpuWorker>()});
  ASSERT_TRUE(gpu.stats.finished);
  EXPECT_TRUE(gpu.stats.faults.empty()) << gpu.stats.faults.front();
  EXPECT_EQ(gpu.stats.worker == vulkan, c.onVulkan);
  EXPECT_EQ(gpu.stats.tilesMade, (c.items + c.tileItems - 1) / c.tileItems);
  std::vector<int64_t> order(static_cast<size_t>(gpu.stats.tilesMade));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
  EXPECT_EQ(gpu.stats.collected, order);  // in issue order
  ASSERT_TRUE(cpu.stats.finished);
  EXPECT_EQ(gpu.values, cpu.values);
  EXPECT_EQ(gpu.sum, cpu.sum);
  EXPECT_FALSE(vulkan->isLost());
}

std::vector<float> runAsTheDaemonDoes(ParWorker& worker, const std::vector<float>& x,
                                      const std::vector<float>& y, int64_t tileItems) {
  const auto n = static_cast<int64_t>(y.size());
  std::vector<float> xCopy(x.size(), 0.0f), yCopy(y.size(), 0.0f), result(y.size(), 0.0f);
  HaloBlock block(xCopy.data(), yCopy.data(), n);
  SourceView text = block.sourceText();
  std::optional<SourceView> section = worker.pickSource(text);
  EXPECT_TRUE(section);
  if (!section) return result;
  std::optional<ParLayout> layout = buildLayout(block, *section, 0, n, 0, n);
  EXPECT_TRUE(layout && workerTakesBlock(worker, block, text, &*layout));
  EXPECT_TRUE(layout && worker.prepareBlock(block, text, &*layout, tileItems));
  if (!layout) return result;

  std::deque<std::shared_ptr<ParTile>> unissued;
  for (int64_t lo = 0; lo < n; lo += tileItems) {
    unissued.push_back(std::make_shared<ParTile>(lo / tileItems, lo, std::min(lo + tileItems, n)));
  }
  auto writeSlices = [&](const ParTile& tile) {  // as a TILE frame's slices arrive
    int64_t from = std::max<int64_t>(tile.lo - 1, 0), to = std::min(tile.hi + 1, n + 1);
    std::copy(x.begin() + from, x.begin() + to, xCopy.begin() + from);
    std::copy(y.begin() + tile.lo, y.begin() + tile.hi, yCopy.begin() + tile.lo);
  };
  size_t collected = 0;
  const size_t tiles = unissued.size();
  std::shared_ptr<ParTile> written;  // the first unissued tile, once its slices are in
  while (collected < tiles) {
    while (!unissued.empty()) {
      if (written != unissued.front()) {
        written = unissued.front();
        writeSlices(*written);
      }
      if (!worker.issueTile(unissued.front(), block, text, &*layout)) break;
      unissued.pop_front();
    }
    while (std::shared_ptr<ParTile> tile = worker.pollTile()) {
      std::copy(yCopy.begin() + tile->lo, yCopy.begin() + tile->hi, result.begin() + tile->lo);
      ++collected;
    }
    if (worker.isLost()) break;
  }
  worker.drain();
  worker.endBlock();
  return result;
}

void expectTheDaemonsSlicesToReachTheDevice(ParWorker& worker, int64_t n, int64_t tileItems) {
  std::vector<float> x(static_cast<size_t>(n + 1)), y(static_cast<size_t>(n));
  for (int64_t i = 0; i <= n; ++i) x[i] = static_cast<float>(i % 13);
  for (int64_t i = 0; i < n; ++i) y[i] = static_cast<float>(i % 7) - 3.0f;
  std::vector<float> expected = y;
  HaloBlock reference(x.data(), expected.data(), n);
  runSerially(reference, n);
  EXPECT_EQ(runAsTheDaemonDoes(worker, x, y, tileItems), expected);
  EXPECT_FALSE(worker.isLost());
}

void runSerially(ParChunk& block, int64_t items) {
  block.start = 0;
  block.end = items;
  block.run();
}

std::vector<std::shared_ptr<ParWorker>> vulkanThenCpu(const std::shared_ptr<ParWorker>& vulkan) {
  return {vulkan, std::make_shared<ParCpuWorker>()};
}

}  // namespace ot::testing
