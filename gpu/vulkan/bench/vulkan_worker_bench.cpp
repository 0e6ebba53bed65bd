// The Vulkan worker's cost per tile, in one run on the machine's Vulkan
// device (lavapipe unless VK_ICD_FILENAMES names another), beside a minimal
// hand-written loop of the same kernel (saxpy) over the same items: record
// the tile's dispatch, submit it, wait for its fence; with 1 and with 3
// tiles in flight (3 command buffers, fences and descriptor sets taken in
// turn, the oldest waited for). The worker is driven as the daemon drives
// it: issue, waitTile for the oldest, pollTile. Its arrays are imported in
// place (what the hand-written loop does: the kernel works on the memory
// itself) and, as a daemon's are, mapped copies that each tile's slices are
// written into before it is submitted and read back from after.
// Medians of 7 runs after one warm-up, the three ways taking turns; the
// load average and driver settings are printed first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/vulkan_buffers.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "par/examples/saxpy.h"
#include "par/host_array/host_array.h"
#include "par/kernel_source.h"

namespace {

constexpr int kRuns = 7;
constexpr int64_t kTiles = 400;

double nowMicros() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "vulkan_worker_bench: %s\n", what);
  std::exit(1);
}

// Median microseconds per tile of kRuns runs of kTiles tiles of each way,
// after one warm-up run of each; the ways take turns, so a change in the
// machine's load falls on all of them alike.
std::vector<double> medianPerTile(const std::vector<std::function<void()>>& ways) {
  std::vector<std::vector<double>> times(ways.size());
  for (int i = 0; i <= kRuns; ++i) {
    for (size_t w = 0; w < ways.size(); ++w) {
      double start = nowMicros();
      ways[w]();
      if (i > 0) times[w].push_back((nowMicros() - start) / kTiles);
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The hand-written loop: `depth` runs of the kernel over the same three
// buffers (record, x, y), each with its own command buffer, fence and set.
class HandLoop {
 public:
  HandLoop(ot::examples::SaxpyBlock& block, int64_t items, int32_t depth) : depth_(depth) {
    std::optional<ot::SourceView> section =
        ot::findSourceSection(block.sourceText(), "spirv", false, false);
    if (!section) fail("the block has no SPIR-V version");
    kernel_ = ot::buildVulkanKernel(*section);
    std::optional<ot::ParLayout> layout = ot::buildLayout(block, *section, 0, items, 0, items);
    if (kernel_ < 0 || !layout) fail("the kernel did not build");
    layout_ = *layout;
    const int64_t sizes[3] = {block.argsBytes(), items * 4, items * 4};
    for (int b = 0; b < 3; ++b) {
      if (!ot::createVulkanBuffer(sizes[b], false, buffers_[b], memory_[b], &mapped_[b])) {
        fail("no buffer");
      }
    }
    std::memcpy(mapped_[0], block.argsBase(), static_cast<size_t>(sizes[0]));
    std::fill_n(static_cast<float*>(mapped_[1]), items, 1.0f);
    std::fill_n(static_cast<float*>(mapped_[2]), items, 2.0f);
    runs_.resize(static_cast<size_t>(depth));
    for (ot::testing::VulkanKernelRun& run : runs_) {
      if (!run.prepare(kernel_, buffers_)) fail("no kernel run");
    }
  }

  void run(int64_t tileItems) {
    int64_t issued = 0, finished = 0;
    while (finished < kTiles) {
      while (issued < kTiles && issued - finished < depth_) {
        ot::testing::VulkanKernelRun& run = runs_[static_cast<size_t>(issued % depth_)];
        if (!run.record(layout_, issued * tileItems, (issued + 1) * tileItems) || !run.submit()) {
          fail("a tile failed");
        }
        ++issued;
      }
      if (!runs_[static_cast<size_t>(finished % depth_)].waitDone()) fail("a wait failed");
      ++finished;
    }
  }

 private:
  int32_t depth_;
  int32_t kernel_ = -1;
  ot::ParLayout layout_;
  VkBuffer buffers_[3] = {};
  VkDeviceMemory memory_[3] = {};
  void* mapped_[3] = {};
  std::deque<ot::testing::VulkanKernelRun> runs_;
};

// The worker, driven as the daemon drives it, at most `depth` tiles in flight.
void runWorker(ot::ParVulkanWorker& worker, ot::examples::SaxpyBlock& block,
               ot::ParLayout& layout, int64_t tileItems, int32_t depth) {
  ot::SourceView text = block.sourceText();
  std::vector<std::shared_ptr<ot::ParTile>> tiles(static_cast<size_t>(kTiles));
  for (int64_t i = 0; i < kTiles; ++i) {
    tiles[static_cast<size_t>(i)] = std::make_shared<ot::ParTile>(i, i * tileItems, (i + 1) * tileItems);
  }
  int64_t issued = 0, finished = 0;
  while (finished < kTiles) {
    while (issued < kTiles && issued - finished < depth &&
           worker.issueTile(tiles[static_cast<size_t>(issued)], block, text, &layout)) {
      ++issued;
    }
    worker.waitTile(*tiles[static_cast<size_t>(finished)]);
    while (worker.pollTile()) ++finished;
    if (worker.isLost()) fail("the device was lost");
  }
}

void perTileCosts(int64_t tileItems) {
  const int64_t items = kTiles * tileItems;
  ot::LargeArrayPtr largeX(ot::allocLargeArray(items, 4, nullptr));
  ot::LargeArrayPtr largeY(ot::allocLargeArray(items, 4, nullptr));
  std::vector<float> heapX(static_cast<size_t>(items), 1.0f), heapY(static_cast<size_t>(items), 2.0f);
  if (!largeX || !largeY) fail("no large arrays");
  std::fill_n(static_cast<float*>(largeX.get()), items, 1.0f);
  std::fill_n(static_cast<float*>(largeY.get()), items, 2.0f);
  ot::examples::SaxpyBlock imported(3.0f, static_cast<float*>(largeX.get()),
                                    static_cast<float*>(largeY.get()), items);
  ot::examples::SaxpyBlock copied(3.0f, heapX.data(), heapY.data(), items);

  std::printf("\n%lld-item tiles, %lld tiles a run (µs per tile, median of %d)\n",
              static_cast<long long>(tileItems), static_cast<long long>(kTiles), kRuns);
  std::printf("%-8s %12s %16s %12s %16s %12s\n", "depth", "hand loop", "worker, in place",
              "ratio", "worker, copies", "ratio");
  for (int32_t depth : {1, 3}) {
    HandLoop hand(imported, items, depth);
    std::vector<std::function<void()>> ways = {[&] { hand.run(tileItems); }};
    ot::examples::SaxpyBlock* blocks[2] = {&imported, &copied};
    std::shared_ptr<ot::ParVulkanWorker> workers[2];
    std::optional<ot::ParLayout> layouts[2];
    for (int k = 0; k < 2; ++k) {
      workers[k] = std::make_shared<ot::ParVulkanWorker>();
      ot::SourceView text = blocks[k]->sourceText();
      std::optional<ot::SourceView> section = workers[k]->pickSource(text);
      if (section) layouts[k] = ot::buildLayout(*blocks[k], *section, 0, items, 0, items);
      if (!layouts[k] || !ot::workerTakesBlock(*workers[k], *blocks[k], text, &*layouts[k]) ||
          !workers[k]->prepareBlock(*blocks[k], text, &*layouts[k], tileItems)) {
        fail("the worker did not take the block");
      }
      ways.push_back([&, k] { runWorker(*workers[k], *blocks[k], *layouts[k], tileItems, depth); });
    }
    std::vector<double> timed = medianPerTile(ways);
    for (std::shared_ptr<ot::ParVulkanWorker>& worker : workers) worker->endBlock();
    std::printf("%-8d %12.1f %16.1f %11.2fx %16.1f %11.2fx\n", depth, timed[0], timed[1],
                timed[1] / timed[0], timed[2], timed[2] / timed[0]);
  }
}

}  // namespace

int main() {
  if (getenv("VK_ICD_FILENAMES") == nullptr) {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  }
  if (getenv("LP_NUM_THREADS") == nullptr) setenv("LP_NUM_THREADS", "2", 1);
  if (!ot::vulkanInit()) fail("no Vulkan device");
  const ot::VulkanState& s = ot::vulkanState();
  std::printf("device %s (%s)\n", s.deviceName.c_str(),
              s.discrete ? "staging path" : s.hostImport ? "in place, imports" : "in place");
  std::printf("VK_ICD_FILENAMES=%s LP_NUM_THREADS=%s, load average %s\n", getenv("VK_ICD_FILENAMES"),
              getenv("LP_NUM_THREADS"), loadAverage().c_str());
  perTileCosts(4096);
  perTileCosts(65536);
  return 0;
}
