// The Vulkan worker on the staging path, the one a discrete GPU takes,
// forced on the machine's device (lavapipe) for this whole executable:
// every example block through the contract driver, the daemon's slices, the
// staging sizes and tile cap, and the whole-array upload skip with the
// records that must not outlive what the device buffer holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_entry_swap.h"
#include "gpu/vulkan/tests/vulkan_test_kernels.h"
#include "gpu/vulkan/tests/vulkan_worker_fixtures.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "par/tests/fake_block.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::HostFloats;
using testing::Memory;

// Before main, so before the device opens and before any thread: the
// staging path, and the report lines the upload skip writes.
const bool kStagingForced = [] {
  setVulkanDiscreteForTesting(true);
  setenv("OT_PAR_REPORT", "1", 1);
  return true;
}();

class VulkanStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OT_REQUIRE_VULKAN_DEVICE();
    ASSERT_TRUE(vulkanState().discrete);
  }
  std::shared_ptr<ParVulkanWorker> worker = std::make_shared<ParVulkanWorker>();
};

class VulkanStagingDriven : public VulkanStagingTest,
                            public ::testing::WithParamInterface<testing::DrivenCase> {};

TEST_P(VulkanStagingDriven, EqualsTheCpuWorker) {
  testing::expectEqualsTheCpuWorker(worker, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Examples, VulkanStagingDriven,
                         ::testing::ValuesIn(testing::kDrivenExamples), testing::RowName());

TEST_F(VulkanStagingTest, EachTileSendsItsSlicesAsTheyAreWhenIssued) {
  testing::expectTheDaemonsSlicesToReachTheDevice(*worker, 30000, 4096);
}

// A block over double32 (y = 2x) whose arrays the test places and sizes.
struct WholeInput {
  WholeInput(std::string tokens, const float* x, int64_t xBytes, float* y, int64_t items)
      : tokens(std::move(tokens)), items(items) {
    block.arrays[0] = {xBytes, true, false};
    block.arrays[1] = {items * 4, false, true};
    block.put<const float*>(8, x);
    block.put<float*>(16, y);
  }
  // Takes and prepares the block on the worker over [0, items).
  bool prepare(ParVulkanWorker& worker, int64_t tileItems) {
    text = textFor(tokens);
    layout = buildLayout(block, text, 0, items, 0, items);
    return layout && workerTakesBlock(worker, block, text, &*layout) &&
           worker.prepareBlock(block, text, &*layout, tileItems);
  }
  // Runs the whole range in tiles of `tileItems` and ends the block.
  bool run(ParVulkanWorker& worker, int64_t tileItems) {
    if (!prepare(worker, tileItems)) return false;
    for (int64_t lo = 0; lo < items; lo += tileItems) {
      auto tile = std::make_shared<ParTile>(lo, lo, std::min(lo + tileItems, items));
      if (!worker.issueTile(tile, block, text, &*layout)) return false;
      while (!worker.pollTile()) {
        if (worker.isLost()) return false;
      }
    }
    worker.endBlock();
    return true;
  }
  static SourceView textFor(const std::string& tokens) {
    static std::map<std::string, SourceView> texts;
    auto [at, added] = texts.try_emplace(tokens);
    if (added) at->second = testing::spirvText(testing::double32Words(), tokens);
    return at->second;
  }

  std::string tokens;
  int64_t items;
  testing::FakeBlock block;
  SourceView text;
  std::optional<ParLayout> layout;
};

constexpr const char* kWholeX = " size=64 buf=8:0:4 buf=16:1:4 fp=1:1:0:1";
constexpr const char* kSlicedX = " size=64 buf=8:0:4 buf=16:1:4 fp=0:1:0:1 fp=1:1:0:1";

TEST_F(VulkanStagingTest, StagingHoldsOneTileInPagesAndTileLengthIsCapped) {
  std::vector<float> x(2048, 1.0f), y(2048, 0.0f);
  // Nothing sliced: one page all the same.
  WholeInput whole(" size=64 buf=8:0:4 buf=16:1:4", x.data(), 8192, y.data(), 2048);
  whole.block.arrays[1].readOnly = true;
  ASSERT_TRUE(whole.prepare(*worker, 1000));
  EXPECT_THAT(worker->describe(), ::testing::HasSubstr(", 4096, 0, "));  // staging, upload bytes
  worker->endBlock();
  // x of single bytes, sliced: a tile of 4096 items sends at most
  // stride x 4096 + end - begin = 4097 bytes.
  WholeInput sliced(" size=64 buf=8:0:1 buf=16:1:4 fp=0:1:0:1", x.data(), 8192, y.data(), 2048);
  sliced.block.arrays[1].readOnly = true;
  sliced.items = 8192;
  ASSERT_TRUE(sliced.prepare(*worker, 4096));
  EXPECT_THAT(worker->describe(), ::testing::HasSubstr(", 8192, 4097, "));
  EXPECT_EQ(worker->tileItemCap(*sliced.layout), 8 * 1048576);  // 1 byte an item
  worker->endBlock();
  // 4 bytes of x up, 4 of y both ways: 12 bytes an item.
  testing::DoubleBlock twice(x.data(), y.data(), 2048);
  std::optional<ParLayout> l = buildLayout(twice, twice.sourceText(), 0, 2048, 0, 2048);
  ASSERT_TRUE(l);
  EXPECT_EQ(worker->tileItemCap(*l), 8 * 1048576 / 12);
}

std::vector<VkDeviceSize> copied;  // sizes of the buffer copies recorded

VKAPI_ATTR void VKAPI_CALL recordingCopy(VkCommandBuffer commands, VkBuffer from, VkBuffer to,
                                         uint32_t count, const VkBufferCopy* regions) {
  for (uint32_t i = 0; i < count; ++i) copied.push_back(regions[i].size);
  OT_REAL_VULKAN_ENTRY(vkCmdCopyBuffer)(commands, from, to, count, regions);
}

size_t copiesOf(VkDeviceSize bytes) { return std::count(copied.begin(), copied.end(), bytes); }

size_t linesWith(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(VulkanStagingTest, AWholeArrayOnTheDeviceIsSkippedUntilItsBufferHoldsOtherData) {
  const int64_t n = 16384;  // 64 KiB of floats: the least that can be found unchanged
  HostFloats a(n, Memory::kLargeArray), b(n, Memory::kLargeArray);
  a.ramp(1.0f, 0.0f);
  b.ramp(3.0f, 1.0f);
  std::vector<float> y(n);
  const std::string skipped =
      ": " + std::to_string(n * 4) + " bytes already on the GPU, unchanged since";
  OT_SWAP_VULKAN_ENTRY(copies, vkCmdCopyBuffer, recordingCopy);
  auto runOn = [&](const char* tokens, const float* x, std::string& output) {
    copied.clear();
    std::fill(y.begin(), y.end(), 0.0f);
    testing::CaptureStdout capture;
    WholeInput block(tokens, x, n * 4, y.data(), n);
    bool ran = block.run(*worker, 4096);
    output = capture.finish();
    for (int64_t i = 0; i < n && ran; ++i) ran = y[i] == 2.0f * x[i];
    return ran;
  };
  std::string output;
  ASSERT_TRUE(runOn(kWholeX, a.data(), output));
  EXPECT_EQ(copiesOf(n * 4), 1u);  // uploaded whole once
  EXPECT_EQ(linesWith(output, skipped), 0u);

  ASSERT_TRUE(runOn(kWholeX, a.data(), output));
  EXPECT_EQ(copiesOf(n * 4), 0u);  // the same array, unchanged: already there
  EXPECT_EQ(linesWith(output, vulkanDeviceName() + skipped), 1u);

  // Another array through the same binding, in slices: the device buffer
  // now holds some of b.
  ASSERT_TRUE(runOn(kSlicedX, b.data(), output));
  ASSERT_TRUE(runOn(kWholeX, a.data(), output));
  EXPECT_EQ(copiesOf(n * 4), 1u);  // so a goes up whole again
  EXPECT_EQ(linesWith(output, skipped), 0u);
}

// The program writes one element of the array between two blocks: its
// version changes, so the second block uploads it whole again and reads
// the new value.
TEST_F(VulkanStagingTest, AWholeArrayWrittenBetweenBlocksIsUploadedAgain) {
  const int64_t n = 16384;
  HostFloats a(n, Memory::kLargeArray);
  a.ramp(1.0f, 0.0f);
  std::vector<float> y(n);
  OT_SWAP_VULKAN_ENTRY(copies, vkCmdCopyBuffer, recordingCopy);
  for (int block = 0; block < 2; ++block) {
    copied.clear();
    testing::CaptureStdout capture;
    WholeInput input(kWholeX, a.data(), n * 4, y.data(), n);
    ASSERT_TRUE(input.run(*worker, 4096));
    EXPECT_EQ(copiesOf(n * 4), 1u) << block;
    EXPECT_EQ(linesWith(capture.finish(), "already on the GPU"), 0u) << block;
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(y[i], 2.0f * a.data()[i]) << block << " " << i;
    a.data()[5] = 123.0f;  // the program's own write
  }
}

TEST_F(VulkanStagingTest, AnArrayBelow64KiBIsUploadedEveryBlock) {
  const int64_t n = 16383;
  HostFloats a(16384, Memory::kLargeArray);
  a.ramp(1.0f, 0.0f);
  std::vector<float> y(n);
  OT_SWAP_VULKAN_ENTRY(copies, vkCmdCopyBuffer, recordingCopy);
  for (int block = 0; block < 2; ++block) {
    copied.clear();
    testing::CaptureStdout capture;
    WholeInput input(kWholeX, a.data(), 65535, y.data(), n);
    ASSERT_TRUE(input.run(*worker, 4096));
    EXPECT_EQ(copiesOf(65536), 1u) << block;  // its 65,535 bytes, rounded to words
    EXPECT_EQ(linesWith(capture.finish(), "already on the GPU"), 0u);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(y[i], 2.0f * a.data()[i]) << i;
  }
}

}  // namespace
}  // namespace ot
