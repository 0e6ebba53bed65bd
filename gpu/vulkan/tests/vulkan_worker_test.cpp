// The Vulkan worker on the machine's device as it is (lavapipe: not
// discrete, imports host memory): its answers and device figures, every
// example block through the contract driver equal to the CPU worker's
// results (arrays imported in place and mapped copies, reductions folded on
// the device and on the host, or handed back raw), the ring of three, the
// daemon's way of writing slices after the block was prepared, and every
// refusal of what a program may send.
#include "gpu/vulkan/vulkan_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_entry_swap.h"
#include "gpu/vulkan/tests/vulkan_test_kernels.h"
#include "gpu/vulkan/tests/vulkan_worker_fixtures.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_kernel_header.h"
#include "gpu/vulkan/vulkan_registry.h"
#include "par/cpu_worker.h"
#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/examples/square_sum.h"
#include "par/examples/sum.h"
#include "par/testing/clones_run_out.h"
#include "par/testing/unmerged_hand_back.h"
#include "par/testing/worker_driver.h"
#include "par/tests/fake_block.h"
#include "runtime/base/content_hash.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"
#include "runtime/testing/colliding_text.h"

namespace ot {
namespace {

using testing::DoubleBlock;
using testing::Example;
using testing::HostFloats;
using testing::Memory;

class VulkanWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OT_REQUIRE_VULKAN_DEVICE();
    ASSERT_FALSE(vulkanState().discrete) << "this test covers the in-place path";
  }

  // Prepares the block on the worker over [0, n) as a driver would.
  bool prepare(ParChunk& block, int64_t n, int64_t tileItems) {
    SourceView text = block.sourceText();
    std::optional<SourceView> section = worker->pickSource(text);
    if (!section) return false;
    layout = buildLayout(block, *section, 0, n, 0, n);
    return layout && workerTakesBlock(*worker, block, text, &*layout) &&
           worker->prepareBlock(block, text, &*layout, tileItems);
  }
  bool issue(const std::shared_ptr<ParTile>& tile, ParChunk& block) {
    return worker->issueTile(tile, block, block.sourceText(), &*layout);
  }
  std::shared_ptr<ParTile> collect() {
    for (;;) {
      if (std::shared_ptr<ParTile> tile = worker->pollTile()) return tile;
      if (worker->isLost()) return nullptr;
    }
  }

  std::shared_ptr<ParVulkanWorker> worker = std::make_shared<ParVulkanWorker>();
  std::optional<ParLayout> layout;
};

TEST_F(VulkanWorkerTest, AnswersAsAGpuWorkerOfThreeTiles) {
  EXPECT_EQ(worker->name(), vulkanDeviceName());
  EXPECT_EQ(worker->depth(), 3);
  EXPECT_EQ(worker->tileFloor(), 4096);
  EXPECT_TRUE(worker->isGpu());
  EXPECT_FALSE(worker->isLost());
  EXPECT_TRUE(worker->isUsable(0));
  EXPECT_TRUE(worker->takeOrphanTiles().empty());
  EXPECT_EQ(worker->describe(), "<ParVulkanWorker>(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
  EXPECT_EQ(worker->tileItemCap(ParLayout{}), 0);  // only a staging device caps tiles
  EXPECT_NE(makeVulkanWorker(), nullptr);

  // pickSource: the first plain SPIR-V section, even after a trips one.
  std::span<const uint32_t> words = testing::double32Words();
  SourceView text = examples::SourceBuilder()
                        .spirvSection("// par", " trips=4 buf=0:0:4", words)
                        .spirvSection("// par", " buf=0:0:4", words)
                        .build();
  std::optional<SourceView> section = worker->pickSource(text);
  ASSERT_TRUE(section);
  EXPECT_EQ(headerLine(*section).find("trips"), std::string_view::npos);
  EXPECT_EQ(worker->pickSource("// otrun cpu"), std::nullopt);
}

// --- Device memory: the device-local heaps, and what their budget leaves.

VkDeviceSize budgetTotal = 0;

VKAPI_ATTR void VKAPI_CALL fakeBudget(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties2* out) {
  out->memoryProperties = VkPhysicalDeviceMemoryProperties{};
  out->memoryProperties.memoryHeapCount = 3;
  out->memoryProperties.memoryHeaps[0] = {1000, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  out->memoryProperties.memoryHeaps[1] = {5000, 0};  // host memory: not counted
  out->memoryProperties.memoryHeaps[2] = {2000, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  auto* budget = static_cast<VkPhysicalDeviceMemoryBudgetPropertiesEXT*>(out->pNext);
  budget->heapBudget[0] = 900;
  budget->heapUsage[0] = 100;  // 800 free
  budget->heapBudget[1] = 5000;
  budget->heapBudget[2] = 300;
  budget->heapUsage[2] = 400;  // over its budget: nothing free
  budgetTotal = 3000;
}

TEST_F(VulkanWorkerTest, DeviceMemoryIsTheDeviceLocalHeaps) {
  VulkanState& s = vulkanState();
  uint64_t heaps = 0;
  for (uint32_t h = 0; h < s.memoryProperties.memoryHeapCount; ++h) {
    if (s.memoryProperties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
      heaps += s.memoryProperties.memoryHeaps[h].size;
    }
  }
  uint64_t total = 1, free = 1;
  worker->deviceMemory(total, free);
  EXPECT_EQ(total, heaps);
  EXPECT_GT(total, 0u);
  EXPECT_FALSE(s.hasMemoryBudget);  // lavapipe has no budget to read: nothing counts as free
  EXPECT_EQ(free, 0u);

  // With a budget: what each device-local heap's budget leaves above its use.
  bool hadBudget = s.hasMemoryBudget;
  auto* hadEntry = s.vk.vkGetPhysicalDeviceMemoryProperties2;
  s.hasMemoryBudget = true;
  s.vk.vkGetPhysicalDeviceMemoryProperties2 = fakeBudget;
  worker->deviceMemory(total, free);
  s.hasMemoryBudget = hadBudget;
  s.vk.vkGetPhysicalDeviceMemoryProperties2 = hadEntry;
  EXPECT_EQ(total, budgetTotal);
  EXPECT_EQ(free, 800u);
}

// --- Every example block through the driver, against the CPU worker.

class VulkanWorkerDriven : public VulkanWorkerTest,
                           public ::testing::WithParamInterface<testing::DrivenCase> {};

TEST_P(VulkanWorkerDriven, EqualsTheCpuWorker) {
  testing::expectEqualsTheCpuWorker(worker, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Examples, VulkanWorkerDriven, ::testing::ValuesIn(testing::kDrivenExamples),
                         testing::RowName());

// Fails without the per-tile copy into the mapped copies: the kernel would
// read the zeros the block was prepared on.
TEST_F(VulkanWorkerTest, TheDaemonsSlicesWrittenAfterPreparingReachTheDevice) {
  testing::expectTheDaemonsSlicesToReachTheDevice(*worker, 50000, 4096);
}

TEST_F(VulkanWorkerTest, DeferredReductionsComeBackRawAndBlocksWithoutNone) {
  // A daemon's block hands the device's partials on as they are.
  class DeferringSum final : public examples::SumBlock {
   public:
    using SumBlock::SumBlock;
    bool defersReduction() const override { return true; }
  };
  class DeferringSquareSum final : public examples::SquareSumBlock {
   public:
    using SquareSumBlock::SquareSumBlock;
    bool defersReduction() const override { return true; }
  };
  const int64_t n = 10000;
  HostFloats x(n, Memory::kHeap);
  x.ramp(1.0f, 0.0f);
  double tileSum = 0, tileSquares = 0;
  for (int64_t i = 1000; i < 3000; ++i) {
    tileSum += x.data()[i];
    tileSquares += double{x.data()[i]} * x.data()[i];
  }
  auto partialSum = [](const std::vector<uint8_t>& raw) {
    double total = 0;
    for (size_t at = 0; at + 8 <= raw.size(); at += 8) {
      double value;
      std::memcpy(&value, raw.data() + at, 8);
      total += value;
    }
    return total;
  };

  DeferringSum sum(x.data(), n);
  ASSERT_TRUE(prepare(sum, n, 4096));
  auto tile = std::make_shared<ParTile>(0, 1000, 3000);
  ASSERT_TRUE(issue(tile, sum));
  ASSERT_EQ(collect(), tile);
  EXPECT_EQ(tile->result, nullptr);
  ASSERT_TRUE(tile->partials);
  EXPECT_EQ(tile->partials->size(), 2000u * 8);  // one partial per thread, 8 bytes apart
  EXPECT_EQ(partialSum(*tile->partials), tileSum);
  worker->drain();
  worker->endBlock();

  DeferringSquareSum squares(x.data(), n, true);
  ASSERT_TRUE(prepare(squares, n, 4096));
  tile = std::make_shared<ParTile>(1, 1000, 3000);
  ASSERT_TRUE(issue(tile, squares));
  ASSERT_EQ(collect(), tile);
  ASSERT_TRUE(tile->partials);
  EXPECT_EQ(tile->partials->size(), 8u);  // folded on the device into one set
  EXPECT_EQ(partialSum(*tile->partials), tileSquares);
  worker->drain();
  worker->endBlock();

  HostFloats y(n, Memory::kHeap);
  examples::SaxpyBlock saxpy(2.0f, x.data(), y.data(), n);
  ASSERT_TRUE(prepare(saxpy, n, 4096));
  tile = std::make_shared<ParTile>(2, 0, 4096);
  ASSERT_TRUE(issue(tile, saxpy));
  ASSERT_EQ(collect(), tile);
  EXPECT_EQ(tile->result, nullptr);
  EXPECT_FALSE(tile->partials);
  worker->endBlock();
}

// A sum whose clones run out mid-block: a tile whose reductions have no
// clone to be merged into goes back to the program with a line, rather than
// finishing without its share of the sum; the block ends equal to the CPU's.
TEST_F(VulkanWorkerTest, ATileWhoseReductionsCannotBeMergedIsHandedBack) {
  const int64_t n = 40000, tileItems = 4096;
  HostFloats x(n, Memory::kHeap);
  x.ramp(1.0f, 0.0f);
  ot::testing::ClonesRunOut<examples::SumBlock> block(2, x.data(), n);  // the first two tiles'
  ot::testing::CaptureStdout capture;
  DriveStats run = driveBlock({worker}, block, n, tileItems);
  const std::string report = capture.finish();
  ot::testing::expectHandedBackUnmerged(run, report, worker->name(), 2, 8, false);
  runTilesOnTheCpu(block, run.unfinished);
  double expected = 0;
  for (int64_t i = 0; i < n; ++i) expected += x.data()[i];
  EXPECT_EQ(block.sum(), expected);
}

struct BumpCountRecord {
  examples::RecordHead head;
  float* y = nullptr;  // byte 24
  double count = 0;    // byte 32: the reduction
};

// y[i] += 1 over its items, counting them in the record: a block with a
// reduction and an array it reads and writes.
class BumpCountBlock : public examples::ExampleBlock<BumpCountBlock, BumpCountRecord> {
 public:
  BumpCountBlock(float* y, int64_t n) : ExampleBlock(BumpCountRecord{.y = y}, "bump"), n_(n) {}
  void body(uint8_t* bytes, int64_t lo, int64_t hi) override {
    BumpCountRecord r = examples::readRecord<BumpCountRecord>(bytes);
    for (int64_t i = lo; i < hi; ++i) r.y[i] += 1.0f;
    r.count += static_cast<double>(hi - lo);
    examples::writeRecord(bytes, r);
  }
  void mergeArgs(uint8_t* destination, const uint8_t* source) override {
    BumpCountRecord into = examples::readRecord<BumpCountRecord>(destination);
    into.count += examples::readRecord<BumpCountRecord>(source).count;
    examples::writeRecord(destination, into);
  }
  void resetArgs(uint8_t* bytes) override {
    BumpCountRecord r = examples::readRecord<BumpCountRecord>(bytes);
    r.count = 0;
    examples::writeRecord(bytes, r);
  }
  SourceView sourceText() const override {
    static const SourceView text =
        testing::spirvText(testing::bumpCountWords(), " size=40 buf=24:0:4 fp=0:1:0:1 red=32:8");
    return text;
  }
  int64_t arrayBytes(uint32_t id) const override {
    return id == 0 ? n_ * int64_t{sizeof(float)} : -1;
  }
  double count() const { return record().count; }

 private:
  int64_t n_;
};

// The same hand-back for a block that changes an array it reads. In a
// mapped copy nothing of the tile is copied out, so the program's memory is
// as it was, and the CPU runs the tile. Imported in place, the device
// already wrote y: running the tile again would add twice, so it comes back
// marked and the block fails.
TEST_F(VulkanWorkerTest, ATileHandedBackUnmergedChangedNothingOrIsMarked) {
  const int64_t n = 1 << 18, tileItems = 65536;  // 4 tiles
  const struct {
    const char* name;
    Memory memory;
    bool marked;
  } cases[] = {{"in a mapped copy", Memory::kHeap, false},
               {"imported in place", Memory::kLargeArray, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFloats y(n, c.memory);
    y.ramp(1.0f, 0.0f);
    const std::vector<float> before = y.values();
    ot::testing::ClonesRunOut<BumpCountBlock> block(1, y.data(), n);  // the first tile's
    ot::testing::CaptureStdout capture;
    DriveStats run = driveBlock({worker}, block, n, tileItems);
    const std::string report = capture.finish();
    ot::testing::expectHandedBackUnmerged(run, report, worker->name(), 1, 3, c.marked);
    EXPECT_EQ(block.count(), static_cast<double>(tileItems));  // tile 0's share only
    const std::vector<float> after = y.values();
    EXPECT_EQ(after[0], before[0] + 1.0f);
    for (int64_t i : {tileItems, n - 1}) {
      EXPECT_EQ(after[i], before[i] + (c.marked ? 1.0f : 0.0f)) << i;
    }
    if (!c.marked) {
      runTilesOnTheCpu(block, run.unfinished);
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(y.data()[i], before[i] + 1.0f) << i;
      EXPECT_EQ(block.count(), static_cast<double>(n));
    }
  }
}

// --- Texts of one content hash.

// double32's words with an OpString (a file for OpLine) at the head of the
// debug section and, right after the multiply, `noLines` OpNoLine and then
// an OpLine, whose line and column (8 bytes) a test may rewrite. The word
// indexes of the multiply and of the OpLine's line come back.
std::vector<uint32_t> double32WithALine(int noLines, size_t& multiplyAt, size_t& lineAt) {
  constexpr uint32_t kOpString = 7, kOpLine = 8, kOpFMul = 133, kOpNoLine = 317;
  std::span<const uint32_t> plain = testing::double32Words();
  std::vector<uint32_t> words(plain.begin(), plain.end());
  auto opcodeAt = [&](size_t i) { return words[i] & 0xffff; };
  auto next = [&](size_t i) { return i + (words[i] >> 16); };
  const uint32_t file = words[3]++;  // a new id: the module's bound grows by one
  size_t at = 5;
  // Past the capabilities, extensions, memory model, entry points and modes.
  for (uint32_t op = opcodeAt(at); op == 17 || op == 10 || op == 11 || op == 14 || op == 15 ||
                                   op == 16 || op == 331;
       op = opcodeAt(at)) {
    at = next(at);
  }
  const uint32_t name = 'x';  // "x" and its NUL, in one word
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), {(3u << 16) | kOpString, file, name});
  for (multiplyAt = at; opcodeAt(multiplyAt) != kOpFMul; multiplyAt = next(multiplyAt)) {
  }
  std::vector<uint32_t> lines(static_cast<size_t>(noLines), (1u << 16) | kOpNoLine);
  lines.insert(lines.end(), {(4u << 16) | kOpLine, file, 1, 1});
  const size_t after = next(multiplyAt);
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(after), lines.begin(), lines.end());
  lineAt = after + static_cast<size_t>(noLines) + 2;
  return words;
}

// Two texts of one content hash: y = 2 x, and y = 2 + x (an OpFAdd in place
// of the OpFMul, and its OpLine's line and column chosen so that the hash's
// lane comes back to the first text's). Each block runs its own pipeline,
// the other's being in the process's cache.
TEST_F(VulkanWorkerTest, SectionsOfOneHashRunTheirOwnPipelines) {
  constexpr uint8_t kOpFAdd = 129;
  SourceView doubling;
  std::string adding;
  size_t key = 0;  // what the pipeline cache keys on: the header line to the last word
  // The OpLine's line and column must fall in the lane of a 16-byte block
  // that the multiply's first word falls in: 0 to 3 OpNoLine before it.
  for (int noLines = 0; noLines < 4 && adding.empty(); ++noLines) {
    size_t multiplyAt = 0, lineAt = 0;
    const std::vector<uint32_t> words = double32WithALine(noLines, multiplyAt, lineAt);
    const SourceView text = testing::spirvText(words, DoubleBlock::kHeaderTokens);
    ASSERT_EQ(worker->pickSource(text)->data(), text.data());
    const std::span<const char> module = spirvModuleBytes(text, words.size());
    ASSERT_FALSE(module.empty());
    const size_t first = static_cast<size_t>(module.data() - text.data());
    const size_t multiply = first + 4 * multiplyAt, line = first + 4 * lineAt;
    if (line % 8 != 0 || multiply % 16 / 8 != line % 16 / 8) continue;
    doubling = text;
    key = first + module.size();
    std::string other(text.substr(0, sourceTextLength(text)));
    other[multiply] = static_cast<char>(kOpFAdd);
    adding = testing::collidingLane(text.substr(0, key), std::string_view(other).substr(0, key),
                                    line / 16, static_cast<int>(line % 16 / 8)) +
             other.substr(key);
  }
  ASSERT_FALSE(adding.empty());
  ASSERT_EQ(contentHash(adding.data(), key), contentHash(doubling.data(), key));
  ASSERT_NE(adding.substr(0, key), doubling.substr(0, key));
  const SourceView addingText = examples::keepSourceText(adding);

  const int64_t n = 20000;
  HostFloats x(n, Memory::kHeap), y(n, Memory::kHeap);
  x.ramp(1.0f, 0.5f);
  DoubleBlock block(x.data(), y.data(), n);
  // The items whose y the text's block gets wrong.
  auto wrongItems = [&](SourceView text, float (*expected)(float)) {
    std::fill(y.data(), y.data() + n, 0.0f);
    layout = buildLayout(block, text, 0, n, 0, n);
    if (!layout || !worker->prepareBlock(block, text, &*layout, n)) return n;
    auto tile = std::make_shared<ParTile>(0, 0, n);
    if (!worker->issueTile(tile, block, text, &*layout) || collect() != tile) return n;
    worker->endBlock();
    int64_t wrong = 0;
    for (int64_t i = 0; i < n; ++i) wrong += y.data()[i] != expected(x.data()[i]);
    return wrong;
  };
  auto twice = [](float v) { return 2.0f * v; };
  auto plusTwo = [](float v) { return 2.0f + v; };
  EXPECT_EQ(wrongItems(doubling, twice), 0);
  EXPECT_EQ(wrongItems(addingText, plusTwo), 0);
  EXPECT_EQ(wrongItems(doubling, twice), 0);
}

// --- The ring.

TEST_F(VulkanWorkerTest, RingTakesThreeTilesAndGivesThemBackInIssueOrder) {
  const int64_t n = 20000;
  HostFloats x(n, Memory::kHeap), y(n, Memory::kHeap);
  x.ramp(1.0f, 0.0f);
  DoubleBlock block(x.data(), y.data(), n);
  ASSERT_TRUE(prepare(block, n, 4096));
  EXPECT_EQ(worker->pollTile(), nullptr);  // nothing in flight
  std::vector<std::shared_ptr<ParTile>> tiles;
  for (int64_t i = 0; i < 5; ++i) tiles.push_back(std::make_shared<ParTile>(i, i * 4000, i * 4000 + 4000));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(issue(tiles[i], block)) << i;
  EXPECT_EQ(tiles[0]->worker, worker);
  EXPECT_THAT(worker->describe(), ::testing::EndsWith("1, 0, 0, 3)"));  // next 0, oldest 0, 3 in flight
  EXPECT_FALSE(issue(tiles[3], block));  // the ring is full
  EXPECT_EQ(tiles[3]->worker, nullptr);
  EXPECT_TRUE(worker->waitTile(*tiles[1]));  // in flight: waits for it
  EXPECT_FALSE(worker->waitTile(*tiles[3]));  // not in the ring
  ASSERT_EQ(collect(), tiles[0]);
  EXPECT_FALSE(worker->waitTile(*tiles[0]));  // completed: no longer in a slot
  ASSERT_TRUE(issue(tiles[3], block));       // into slot 0 again
  EXPECT_THAT(worker->describe(), ::testing::EndsWith("1, 1, 1, 3)"));
  for (int i = 1; i < 4; ++i) {
    std::shared_ptr<ParTile> done = collect();
    ASSERT_EQ(done, tiles[i]) << i;
    EXPECT_TRUE(done->done);
    EXPECT_GE(done->micros, 0);
  }
  for (int64_t i = 0; i < 16000; ++i) ASSERT_EQ(y.data()[i], 2.0f * x.data()[i]) << i;
  EXPECT_EQ(y.data()[16000], 0.0f);  // tile 4 never ran
  ASSERT_TRUE(issue(tiles[4], block));
  worker->drain();  // finishes and drops it
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_EQ(y.data()[19999], 2.0f * x.data()[19999]);
  EXPECT_TRUE(worker->takeOrphanTiles().empty());
  worker->endBlock();
  EXPECT_FALSE(issue(std::make_shared<ParTile>(5, 0, 10), block));  // ended
}

TEST_F(VulkanWorkerTest, AFreedImportedArrayStopsTheTilesThatWouldUseIt) {
  const int64_t n = 32768;
  auto x = std::make_unique<HostFloats>(n, Memory::kLargeArray);
  HostFloats y(n, Memory::kLargeArray);
  x->ramp(1.0f, 0.0f);
  DoubleBlock block(x->data(), y.data(), n);
  ASSERT_TRUE(prepare(block, n, 4096));
  auto first = std::make_shared<ParTile>(0, 0, 4096);
  ASSERT_TRUE(issue(first, block));
  x.reset();  // its free hook waits for the tile, then drops the import
  ASSERT_EQ(collect(), first);
  EXPECT_FALSE(issue(std::make_shared<ParTile>(1, 4096, 8192), block));
  worker->endBlock();
}

// The free hook of an imported array, run on another thread while the
// driver submits a tile that uses it: it waits for the tile only if it sees
// it in flight, so it must not drop the import between the issue's check
// of the bindings and the fence taking the tile.
struct FreeDuringSubmit {
  static inline void* block = nullptr;
  static inline std::atomic<bool> dropped{false};
  static inline bool submittedAfterDrop = false;
  static inline std::thread hook;
};

VKAPI_ATTR VkResult VKAPI_CALL submitWhileFreeing(VkQueue queue, uint32_t count,
                                                  const VkSubmitInfo* info, VkFence fence) {
  FreeDuringSubmit::hook = std::thread([] {
    vulkanBlockFreed(FreeDuringSubmit::block);
    FreeDuringSubmit::dropped = true;
  });
  // Time enough for the hook to drop the import, were it let in now.
  for (int i = 0; i < 200 && !FreeDuringSubmit::dropped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (FreeDuringSubmit::dropped) {
    FreeDuringSubmit::submittedAfterDrop = true;
    return VK_ERROR_OUT_OF_HOST_MEMORY;  // the buffers named are gone
  }
  return OT_REAL_VULKAN_ENTRY(vkQueueSubmit)(queue, count, info, fence);
}

TEST_F(VulkanWorkerTest, AFreeHookDuringTheSubmissionWaitsForTheTile) {
  const int64_t n = 16384;
  HostFloats x(n, Memory::kLargeArray), y(n, Memory::kLargeArray);
  x.ramp(1.0f, 0.0f);
  DoubleBlock block(x.data(), y.data(), n);
  ASSERT_TRUE(prepare(block, n, 4096));
  ASSERT_EQ(worker->slots[1].importedBlock, x.data());
  FreeDuringSubmit::block = x.data();
  auto first = std::make_shared<ParTile>(0, 0, 4096);
  {
    OT_SWAP_VULKAN_ENTRY(submit, vkQueueSubmit, submitWhileFreeing);
    EXPECT_TRUE(issue(first, block));
  }
  EXPECT_FALSE(FreeDuringSubmit::submittedAfterDrop);
  if (!FreeDuringSubmit::submittedAfterDrop) {
    ASSERT_EQ(collect(), first);
    for (int64_t i = 0; i < 4096; ++i) ASSERT_EQ(y.data()[i], 2.0f * x.data()[i]) << i;
  }
  FreeDuringSubmit::hook.join();
  EXPECT_EQ(worker->slots[1].importedBlock, nullptr);
  EXPECT_FALSE(issue(std::make_shared<ParTile>(1, 4096, 8192), block));
  worker->endBlock();
}

TEST_F(VulkanWorkerTest, OnlyARegisteredWorkerKeepsItsImportsPastTheBlock) {
  const int64_t n = 16384;
  HostFloats x(n, Memory::kLargeArray), y(n, Memory::kLargeArray);
  x.ramp(1.0f, 0.0f);
  DoubleBlock block(x.data(), y.data(), n);
  ASSERT_TRUE(prepare(block, n, 4096));
  EXPECT_TRUE(worker->inRegistry.load());
  worker->endBlock();
  EXPECT_EQ(worker->slots[1].importedBlock, x.data());  // it hears when x is freed
  EXPECT_EQ(worker->slots[2].importedBlock, y.data());

  // With every registry entry taken, a worker would not hear of a free: it
  // lets its imports go when the block ends.
  std::vector<std::unique_ptr<VulkanSlotOwner>> others;
  for (uint32_t i = 0; i < kVulkanRegistrySize; ++i) {
    others.push_back(std::make_unique<VulkanSlotOwner>());
    registerVulkanWorker(*others.back());
  }
  std::shared_ptr<ParVulkanWorker> registered = worker;  // keeps its entry
  auto unregistered = std::make_shared<ParVulkanWorker>();
  worker = unregistered;
  ASSERT_TRUE(prepare(block, n, 4096));
  EXPECT_FALSE(unregistered->inRegistry.load());
  EXPECT_EQ(unregistered->slots[1].importedBlock, x.data());
  unregistered->endBlock();
  EXPECT_EQ(unregistered->slots[1].importedBlock, nullptr);
  EXPECT_EQ(unregistered->slots[2].importedBlock, nullptr);
  EXPECT_EQ(unregistered->slots[1].hostBuffer, VK_NULL_HANDLE);
}

// --- Refusals. Every array is exactly as long as it says, so a refusal
// that let a copy through would be caught by AddressSanitizer.

// The same text for the same tokens, so a run of every case keeps within
// the pipeline cache.
SourceView textFor(const std::string& tokens) {
  static std::map<std::string, SourceView> texts;
  auto [at, added] = texts.try_emplace(tokens);
  if (added) at->second = testing::spirvText(testing::double32Words(), tokens);
  return at->second;
}

constexpr const char* kTakenTokens = " size=64 buf=8:0:4 buf=16:1:4 fp=0:1:0:1 fp=1:1:0:1";

// A block of two 256-float arrays (x read only, y written only), pointers
// at record bytes 8 and 16, and a named global "table" of 64 floats.
struct TakeFixture {
  TakeFixture() {
    block.arrays[0] = {1024, true, false};
    block.arrays[1] = {1024, false, true};
    block.put<const float*>(8, x.data());
    block.put<float*>(16, y.data());
    block.globals["table"] = {reinterpret_cast<uint64_t>(table.data()), 256, true, false};
  }
  std::vector<float> x = std::vector<float>(256, 1.0f);
  std::vector<float> y = std::vector<float>(256, 0.0f);
  std::vector<float> table = std::vector<float>(64, 0.5f);
  HostFloats largeY{4096, Memory::kLargeArray};
  testing::FakeBlock block;
  std::string tokens = kTakenTokens;
};

// y without a footprint (written whole), in a large array the device can
// share in place.
void writeYWholeInALargeArray(TakeFixture& f) {
  f.tokens = " size=64 buf=8:0:4 buf=16:1:4 fp=0:1:0:1";
  f.block.put<float*>(16, f.largeY.data());
}

struct TakeCase {
  const char* name;
  void (*adjust)(TakeFixture&);
  bool takes;
  friend void PrintTo(const TakeCase& c, std::ostream* out) { *out << c.name; }
};

const TakeCase kTakes[] = {
    {"the fixture as it is", [](TakeFixture&) {}, true},
    {"negative stride", [](TakeFixture& f) { f.tokens = " size=64 buf=8:0:4 buf=16:1:4 fp=0:1:0:1 fp=1:-1:0:1"; }, false},
    {"end before begin", [](TakeFixture& f) { f.tokens = " size=64 buf=8:0:4 buf=16:1:4 fp=0:1:0:1 fp=1:1:3:0"; }, false},
    {"record shorter than its size", [](TakeFixture& f) { f.block.record.resize(56); }, false},
    {"pointer past the record", [](TakeFixture& f) { f.tokens = " size=64 buf=8:0:4 buf=60:1:4 fp=0:1:0:1 fp=1:1:0:1"; }, false},
    {"device reduction without wg 256",
     [](TakeFixture& f) { f.tokens = std::string(kTakenTokens) + " red=32:4 devred"; }, false},
    {"device reduction with wg 256",
     [](TakeFixture& f) { f.tokens = std::string(kTakenTokens) + " red=32:4 devred wg=256"; }, true},
    {"kernel binding count differs", [](TakeFixture& f) { f.tokens = std::string(kTakenTokens) + " b00="; }, false},
    {"array written whole on the heap",
     [](TakeFixture& f) { f.tokens = " size=64 buf=8:0:4 buf=16:1:4 fp=0:1:0:1"; }, false},
    {"array written whole in a large array", writeYWholeInALargeArray, true},
    {"global written whole",
     [](TakeFixture& f) {
       f.tokens = " size=64 buf=8:0:4 glob=table:4 fp=0:1:0:1";
       f.block.globals["table"].readOnly = false;
     },
     false},
    {"global read whole",
     [](TakeFixture& f) { f.tokens = " size=64 buf=8:0:4 glob=table:4 fp=0:1:0:1"; }, true},
    {"binding past the storage range",
     [](TakeFixture& f) {
       f.tokens = " size=64 buf=8:0:4 buf=16:1:4 fp=1:1:0:1";  // x whole, claimed huge
       f.block.arrays[0].bytes = static_cast<int64_t>(vulkanState().maxStorageBufferRange) + 4;
     },
     false},
};

class VulkanWorkerTakes : public VulkanWorkerTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(VulkanWorkerTakes, RefusesWhatItCannotRunSafely) {
  const TakeCase& c = GetParam();
  TakeFixture f;
  c.adjust(f);
  SourceView text = textFor(f.tokens);
  // The driver's layout comes from a block with room for every token, so
  // what is refused is the worker's own finding.
  testing::FakeBlock roomy = f.block;
  roomy.record.resize(256);
  std::optional<ParLayout> driverLayout = buildLayout(roomy, text, 0, 256, 0, 256);
  if (!driverLayout) driverLayout = buildLayout(roomy, textFor(kTakenTokens), 0, 256, 0, 256);
  ASSERT_TRUE(driverLayout);
  EXPECT_EQ(worker->takesBlock(f.block, text, &*driverLayout), c.takes);
  EXPECT_EQ(worker->prepareBlock(f.block, text, &*driverLayout, 64), c.takes);
  worker->endBlock();
  EXPECT_FALSE(worker->takesBlock(f.block, text, nullptr));  // no layout, no block
}

INSTANTIATE_TEST_SUITE_P(Blocks, VulkanWorkerTakes, ::testing::ValuesIn(kTakes),
                         testing::RowName());

TEST_F(VulkanWorkerTest, RefusesAVersionWhoseWordsPassTheText) {
  std::span<const uint32_t> words = testing::double32Words();
  std::string bytes = "// par spirv=" + std::to_string(words.size() + 1) + kTakenTokens;
  bytes.push_back('\0');
  bytes.resize((bytes.size() + 3) & ~size_t{3}, '\0');
  bytes.append(reinterpret_cast<const char*>(words.data()), words.size_bytes());
  SourceView text = examples::keepSourceText(bytes);
  TakeFixture f;
  std::optional<ParLayout> driverLayout = buildLayout(f.block, text, 0, 256, 0, 256);
  ASSERT_TRUE(driverLayout);
  EXPECT_FALSE(worker->takesBlock(f.block, text, &*driverLayout));
  EXPECT_FALSE(worker->prepareBlock(f.block, text, &*driverLayout, 64));
}

// A module declaring 16-bit integers, which the device is never created
// with: refused as sent, and refused still behind a second header line
// whose word count would point the checks past the text.
TEST_F(VulkanWorkerTest, RefusesACapabilityHiddenBehindASecondHeaderLine) {
  constexpr uint32_t kOpCapability2 = (2u << 16) | 17, kInt16 = 22;
  std::span<const uint32_t> plain = testing::double32Words();
  static std::vector<uint32_t> declaring;
  declaring.assign(plain.begin(), plain.end());
  declaring.insert(declaring.begin() + 5, {kOpCapability2, kInt16});
  const std::string hidden = std::string(kTakenTokens) + "\n spirv=99999999";
  struct Text {
    SourceView text;
    bool takes;
  };
  const Text texts[] = {{testing::spirvText(declaring, kTakenTokens), false},
                        {testing::spirvText(declaring, hidden), false},
                        {testing::spirvText(plain, hidden), true}};
  for (const Text& t : texts) {
    TakeFixture f;
    std::optional<ParLayout> driverLayout = buildLayout(f.block, t.text, 0, 256, 0, 256);
    ASSERT_TRUE(driverLayout);
    EXPECT_EQ(workerTakesBlock(*worker, f.block, t.text, &*driverLayout), t.takes);
  }
}

// y written with a halo of one element each side: adjacent tiles' slices
// of y overlap, and the second's copy in would put the host's old bytes
// over what the first wrote before the first is collected.
TEST_F(VulkanWorkerTest, ATileWhoseWrittenSliceOverlapsOneInFlightWaitsForIt) {
  const int64_t n = 8192;
  HostFloats x(n, Memory::kHeap), y(n, Memory::kHeap);  // mapped copies
  x.ramp(1.0f, 1.0f);
  DoubleBlock block(x.data(), y.data(), n);
  SourceView text = textFor(" size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:-1:2 span=32");
  const int64_t items = n - 1;  // item i writes up to y[i + 1]
  layout = buildLayout(block, *worker->pickSource(text), 0, items, 0, items);
  ASSERT_TRUE(layout && workerTakesBlock(*worker, block, text, &*layout) &&
              worker->prepareBlock(block, text, &*layout, 4096));
  auto first = std::make_shared<ParTile>(0, 0, 4096);
  auto second = std::make_shared<ParTile>(1, 4096, items);
  ASSERT_TRUE(worker->issueTile(first, block, text, &*layout));
  ASSERT_TRUE(worker->waitTile(*first));  // done on the device, not collected
  EXPECT_FALSE(worker->issueTile(second, block, text, &*layout));  // its y starts at 4095
  EXPECT_EQ(second->worker, nullptr);
  ASSERT_EQ(collect(), first);
  EXPECT_EQ(y.data()[4095], 2.0f * x.data()[4095]);
  ASSERT_TRUE(worker->issueTile(second, block, text, &*layout));
  ASSERT_EQ(collect(), second);
  for (int64_t i = 0; i < items; ++i) ASSERT_EQ(y.data()[i], 2.0f * x.data()[i]) << i;
  worker->endBlock();
}

VKAPI_ATTR VkResult VKAPI_CALL refusedHostPointer(VkDevice, VkExternalMemoryHandleTypeFlagBits,
                                                  const void*, VkMemoryHostPointerPropertiesEXT*) {
  return VK_ERROR_INVALID_EXTERNAL_HANDLE;
}

TEST_F(VulkanWorkerTest, AnArrayWrittenWholeWhoseImportFailsIsNotPrepared) {
  TakeFixture f;
  writeYWholeInALargeArray(f);
  SourceView text = textFor(f.tokens);
  std::optional<ParLayout> driverLayout = buildLayout(f.block, text, 0, 256, 0, 256);
  ASSERT_TRUE(driverLayout);
  {
    // A mapped copy in its place would take the kernel's results and keep them.
    OT_SWAP_VULKAN_ENTRY(pointer, vkGetMemoryHostPointerPropertiesEXT, refusedHostPointer);
    EXPECT_TRUE(worker->takesBlock(f.block, text, &*driverLayout));
    EXPECT_FALSE(worker->prepareBlock(f.block, text, &*driverLayout, 64));
  }
  ASSERT_TRUE(worker->prepareBlock(f.block, text, &*driverLayout, 256));
  auto tile = std::make_shared<ParTile>(0, 0, 256);
  ASSERT_TRUE(worker->issueTile(tile, f.block, text, &*driverLayout));
  ASSERT_EQ(collect(), tile);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(f.largeY.data()[i], 2.0f) << i;  // written in place
  worker->endBlock();
}

struct TileCase {
  const char* name;
  int64_t lo, hi;
  friend void PrintTo(const TileCase& c, std::ostream* out) { *out << c.name; }
};

const TileCase kTiles[] = {
    {"longer than prepared", 0, 65},
    {"empty", 5, 5},
    {"inverted", 10, 5},
    {"before the range", -1, 10},
    {"past the range", 950, 1001},
    {"length overflows", INT64_MIN, INT64_MAX},
};

class VulkanWorkerTiles : public VulkanWorkerTest, public ::testing::WithParamInterface<TileCase> {};

TEST_P(VulkanWorkerTiles, RefusesATileOutsideWhatWasPreparedAndChangesNothing) {
  const int64_t n = 1000;
  std::vector<float> x(n, 1.0f), y(n, 0.0f);
  DoubleBlock block(x.data(), y.data(), n);
  ASSERT_TRUE(prepare(block, n, 64));
  const std::string before = worker->describe();
  auto bad = std::make_shared<ParTile>(0, GetParam().lo, GetParam().hi);
  EXPECT_FALSE(issue(bad, block));
  EXPECT_EQ(bad->worker, nullptr);
  EXPECT_FALSE(bad->done);
  EXPECT_EQ(worker->describe(), before);
  // The worker still runs what it was prepared for, and only that.
  auto good = std::make_shared<ParTile>(1, 936, 1000);
  ASSERT_TRUE(issue(good, block));
  ASSERT_EQ(collect(), good);
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(y[i], i >= 936 ? 2.0f : 0.0f) << i;
  worker->endBlock();
}

INSTANTIATE_TEST_SUITE_P(Tiles, VulkanWorkerTiles, ::testing::ValuesIn(kTiles),
                         testing::RowName());

TEST_F(VulkanWorkerTest, PrepareRefusesATileSizeOfNothing) {
  std::vector<float> x(100, 1.0f), y(100, 0.0f);
  DoubleBlock block(x.data(), y.data(), 100);
  std::optional<ParLayout> l = buildLayout(block, block.sourceText(), 0, 100, 0, 100);
  ASSERT_TRUE(l);
  EXPECT_FALSE(worker->prepareBlock(block, block.sourceText(), &*l, 0));
  EXPECT_FALSE(worker->prepareBlock(block, block.sourceText(), &*l, -4096));
  EXPECT_FALSE(worker->prepareBlock(block, block.sourceText(), nullptr, 64));
  EXPECT_FALSE(issue(std::make_shared<ParTile>(0, 0, 10), block));
}

// --- A failed preparation leaves nothing behind, and the next one works.

int failAfter = 0;  // descriptor-set allocations that still succeed

VKAPI_ATTR VkResult VKAPI_CALL failingSets(VkDevice device, const VkDescriptorSetAllocateInfo* info,
                                           VkDescriptorSet* sets) {
  if (failAfter-- <= 0) return VK_ERROR_OUT_OF_POOL_MEMORY;
  return OT_REAL_VULKAN_ENTRY(vkAllocateDescriptorSets)(device, info, sets);
}

TEST_F(VulkanWorkerTest, AFailedPreparationReleasesEveryHandle) {
  const int64_t n = 8192;
  HostFloats x(n, Memory::kLargeArray), y(n, Memory::kLargeArray);
  x.ramp(1.0f, 0.0f);
  DoubleBlock block(x.data(), y.data(), n);
  {
    failAfter = 2;  // the third set fails
    OT_SWAP_VULKAN_ENTRY(sets, vkAllocateDescriptorSets, failingSets);
    EXPECT_FALSE(prepare(block, n, 4096));
  }
  // "<ParVulkanWorker>(prepared, kernel, bindings, registered, staging,
  // upload, pool, poolKernel, poolBindings, commandsMade, ...)"
  EXPECT_THAT(worker->describe(), ::testing::MatchesRegex(
                                      "<ParVulkanWorker>\\(0, [0-9]+, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0\\)"));
  for (const VulkanBindingSlot& slot : worker->slots) {
    EXPECT_EQ(slot.hostBuffer, VK_NULL_HANDLE);
    EXPECT_EQ(slot.hostMemory, VK_NULL_HANDLE);
    EXPECT_EQ(slot.hostAddress, nullptr);
    EXPECT_EQ(slot.importedBlock, nullptr);
    EXPECT_EQ(slot.deviceBuffer, VK_NULL_HANDLE);
    EXPECT_EQ(slot.heldAddress, nullptr);
    EXPECT_EQ(slot.lastVersion, -1);
  }
  for (const VulkanRingFence& ring : worker->ringFences) EXPECT_EQ(ring.fence, VK_NULL_HANDLE);
  EXPECT_FALSE(issue(std::make_shared<ParTile>(0, 0, 10), block));

  ASSERT_TRUE(prepare(block, n, 4096));
  auto tile = std::make_shared<ParTile>(0, 0, 4096);
  ASSERT_TRUE(issue(tile, block));
  ASSERT_EQ(collect(), tile);
  for (int64_t i = 0; i < 4096; ++i) ASSERT_EQ(y.data()[i], 2.0f * x.data()[i]) << i;
  worker->endBlock();
}

}  // namespace
}  // namespace ot
