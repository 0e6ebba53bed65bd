// The Vulkan worker when its device is lost, with OT_PAR_VULKAN_LOSE naming
// the submission that loses it (the count is per process, so each case runs
// in a child of its own): tiles whose fences signalled come back finished;
// one loss line; no tile is taken again; a block of saxpy (which reads and
// writes y in place) lost midway ends with the CPU's results; and when the
// fences never signal, a tile that may have changed in place an array it
// also reads is never run again: the block fails, with a line that says so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_child_checks.h"
#include "gpu/vulkan/tests/vulkan_entry_swap.h"
#include "gpu/vulkan/tests/vulkan_worker_fixtures.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "par/cpu_worker.h"
#include "par/examples/saxpy.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::CaptureStdout;
using testing::ChildChecks;
using testing::DoubleBlock;
using testing::HostFloats;
using testing::Memory;

std::string lossLine() {
  return "error: par: the GPU " + vulkanDeviceName() +
         " was lost (Vulkan error -4); the rest of the work runs without it\n";
}

std::string inPlaceFailureLine() {
  return "error: par: the GPU " + vulkanDeviceName() +
         " was lost during tiles that change arrays in place; the block fails rather than run "
         "them twice\n";
}

struct LossCase {
  const char* name;
  Memory memory;
  friend void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }
};

const LossCase kLosses[] = {
    {"arrays shared in place", Memory::kLargeArray},
    {"arrays in mapped copies", Memory::kHeap},
};

// In a child: the second submission loses the device with two tiles in
// flight. OT_PAR_VULKAN_LOSE still lets the device run what was submitted,
// so both tiles' fences signal: they are finished, not handed back.
[[noreturn]] void loseWithTwoTilesInFlight(const LossCase& c) {
  ChildChecks checks;
  setenv("OT_PAR_VULKAN_LOSE", "2", 1);
  checks.check(testing::vulkanDeviceMissing().empty(), "the device opened");
  const int64_t n = 16384;
  HostFloats x(n, c.memory), y(n, c.memory);
  x.ramp(1.0f, 0.0f);
  DoubleBlock block(x.data(), y.data(), n);
  auto worker = std::make_shared<ParVulkanWorker>();
  SourceView text = block.sourceText();
  std::optional<ParLayout> layout = buildLayout(block, *worker->pickSource(text), 0, n, 0, n);
  checks.check(layout && worker->prepareBlock(block, text, &*layout, 4096), "prepared");
  CaptureStdout output;
  auto first = std::make_shared<ParTile>(0, 0, 4096);
  auto second = std::make_shared<ParTile>(1, 4096, 8192);
  checks.check(worker->issueTile(first, block, text, &*layout), "the first tile taken");
  checks.check(worker->issueTile(second, block, text, &*layout), "the losing tile taken");
  checks.check(worker->isLost() && !worker->isUsable(0), "lost, not usable");
  checks.check(worker->waitTile(*second), "a tile still in the ring: waitTile answers at once");
  auto third = std::make_shared<ParTile>(2, 8192, 12288);
  checks.check(!worker->issueTile(third, block, text, &*layout), "no tile taken after the loss");
  checks.check(third->worker == nullptr, "the refused tile unchanged");
  checks.check(worker->pollTile() == first, "the first comes back finished");
  checks.check(worker->pollTile() == second, "then the second");
  checks.check(first->done && second->done, "both done");
  checks.check(!first->inPlace && !second->inPlace, "neither marked");
  checks.check(worker->pollTile() == nullptr, "nothing more");
  checks.check(worker->describe().ends_with(", 0)"), "nothing in flight: " + worker->describe());
  checks.check(worker->takeOrphanTiles().empty(), "nothing handed back");
  checks.check(!worker->waitTile(*first), "a finished tile is in no slot");
  checks.check(!worker->takesBlock(block, text, &*layout), "no block taken after the loss");
  worker->drain();
  worker->endBlock();
  bool equal = true;
  for (int64_t i = 0; i < 8192; ++i) equal = equal && y.data()[i] == 2.0f * x.data()[i];
  checks.check(equal, "y = 2x over both tiles");
  checks.equal(output.finish(), lossLine(), "the one loss line");
  checks.exit();
}

class VulkanWorkerLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(VulkanWorkerLoss, TilesWhoseFencesSignalledComeBackFinished) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD(loseWithTwoTilesInFlight(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Memories, VulkanWorkerLoss, ::testing::ValuesIn(kLosses),
                         testing::RowName());

// y = 2.5 x + y over n items, on the CPU alone: what every run must end with.
std::vector<float> saxpyOnTheCpu(const HostFloats& x, const HostFloats& start) {
  std::vector<float> y = start.values();
  for (int64_t i = 0; i < x.size(); ++i) y[i] = 2.5f * x.data()[i] + y[i];
  return y;
}

// Every element of y as the CPU alone makes it.
void checkEqualToTheCpu(ChildChecks& checks, const HostFloats& y,
                        const std::vector<float>& expected) {
  int64_t wrong = 0;
  for (int64_t i = 0; i < y.size(); ++i) wrong += y.data()[i] != expected[static_cast<size_t>(i)];
  checks.equal(wrong, int64_t{0}, "y equal to the CPU's: " + std::to_string(wrong) + " wrong");
}

// In a child: the fifth submission loses the device midway through a block
// of saxpy, which reads y and writes it in place: applied twice, a tile
// gives a wrong y. The tiles the lost device ran come back finished; those
// it never ran, the CPU worker runs, and y ends as the CPU alone makes it.
[[noreturn]] void loseMidBlock() {
  ChildChecks checks;
  setenv("OT_PAR_VULKAN_LOSE", "5", 1);
  const int64_t tiles = 40, tileItems = 4096, n = tiles * tileItems;
  HostFloats x(n, Memory::kLargeArray), y(n, Memory::kLargeArray);
  x.ramp(1.0f, 0.0f);
  y.ramp(0.5f, 1.0f);
  const std::vector<float> expected = saxpyOnTheCpu(x, y);
  examples::SaxpyBlock block(2.5f, x.data(), y.data(), n);
  auto vulkan = std::make_shared<ParVulkanWorker>();
  checks.check(!vulkanDeviceName().empty(), "the device opened");
  CaptureStdout output;
  DriveStats lost = driveBlock({vulkan}, block, n, tileItems);
  checks.check(lost.started && lost.lost && !lost.finished, "the block was lost midway");
  checks.check(lost.faults.empty(), "no contract breach");
  checks.check(!lost.unrecoverable, "nothing of unknown effect");
  // Five tiles reached the device before the fifth submission lost it, and
  // its fences signalled: all five are collected, the rest never issued.
  checks.equal(lost.collected.size(), size_t{5}, "tiles collected");
  checks.equal(lost.unfinished.size(), static_cast<size_t>(tiles - 5), "tiles left to run");
  for (size_t i = 0; i < lost.unfinished.size(); ++i) {
    checks.equal(lost.unfinished[i]->index, static_cast<int64_t>(5 + i), "unfinished in order");
    checks.check(lost.unfinished[i]->worker == nullptr, "never issued");
  }
  DriveStats rest =
      driveTiles({std::make_shared<ParCpuWorker>()}, block, n, tileItems, lost.unfinished);
  checks.check(rest.finished && rest.faults.empty(), "the CPU worker ran the rest");
  checkEqualToTheCpu(checks, y, expected);
  checks.equal(output.finish(), lossLine(), "the one loss line");
  checks.exit();
}

TEST(VulkanWorkerLossMidBlock, TheCpuWorkerFinishesWhatTheLostDeviceNeverRan) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD(loseMidBlock());
}

// A device lost for real: its fences never say they signalled, so what the
// tiles in flight did is unknown.
VKAPI_ATTR VkResult VKAPI_CALL fenceOfALostDevice(VkDevice, VkFence) {
  return VK_ERROR_DEVICE_LOST;
}

struct UnknownCase {
  const char* name;
  Memory memory;
  bool saxpy;          // y read and written (else y = 2x, y written only)
  bool unrecoverable;  // the tiles handed back may have changed y in place
  friend void PrintTo(const UnknownCase& c, std::ostream* out) { *out << c.name; }
};

const UnknownCase kUnknown[] = {
    {"saxpy on arrays shared in place", Memory::kLargeArray, true, true},
    {"saxpy on mapped copies", Memory::kHeap, true, false},
    {"y = 2x written only in place", Memory::kLargeArray, false, false},
};

// In a child: the device is lost with three tiles in flight whose fences
// never signal. A tile that may have changed in place an array it also
// reads comes back marked, one line says the block fails, and the driver
// runs none of it again; any other tile runs again on the CPU, and y ends
// as the CPU alone makes it.
[[noreturn]] void loseWithEffectUnknown(const UnknownCase& c) {
  ChildChecks checks;
  const int64_t tiles = 6, tileItems = 4096, n = tiles * tileItems;
  HostFloats x(n, c.memory), y(n, c.memory);
  x.ramp(1.0f, 0.0f);
  y.ramp(0.5f, 1.0f);
  std::vector<float> expected = saxpyOnTheCpu(x, y);
  if (!c.saxpy) {
    for (int64_t i = 0; i < n; ++i) expected[static_cast<size_t>(i)] = 2.0f * x.data()[i];
  }
  examples::SaxpyBlock saxpy(2.5f, x.data(), y.data(), n);
  DoubleBlock twice(x.data(), y.data(), n);
  ParChunk& block = c.saxpy ? static_cast<ParChunk&>(saxpy) : twice;
  auto vulkan = std::make_shared<ParVulkanWorker>();
  checks.check(!vulkanDeviceName().empty(), "the device opened");
  CaptureStdout output;
  DriveStats lost;
  {
    OT_SWAP_VULKAN_ENTRY(status, vkGetFenceStatus, fenceOfALostDevice);
    lost = driveBlock({vulkan}, block, n, tileItems);
  }
  checks.check(lost.started && lost.lost && !lost.finished, "the block was lost");
  checks.check(lost.collected.empty(), "nothing collected");
  checks.equal(lost.unrecoverable, c.unrecoverable, "unrecoverable");
  checks.equal(lost.unfinished.size(), static_cast<size_t>(tiles), "every tile unfinished");
  for (size_t i = 0; i < lost.unfinished.size(); ++i) {
    checks.equal(lost.unfinished[i]->inPlace, c.unrecoverable && i < 3, "marked");
  }
  DriveStats rest =
      driveTiles({std::make_shared<ParCpuWorker>()}, block, n, tileItems, lost.unfinished);
  checks.equal(rest.unrecoverable, c.unrecoverable, "the rest refused");
  checks.equal(rest.started, !c.unrecoverable, "the rest run");
  if (!c.unrecoverable) {
    checkEqualToTheCpu(checks, y, expected);
  }
  checks.equal(output.finish(), lossLine() + (c.unrecoverable ? inPlaceFailureLine() : ""),
               "the loss lines");
  checks.exit();
}

class VulkanWorkerLossUnknown : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(VulkanWorkerLossUnknown, NeverRunsATileTwiceOnAnArrayItReadsAndWrites) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD(loseWithEffectUnknown(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Runs, VulkanWorkerLossUnknown, ::testing::ValuesIn(kUnknown),
                         testing::RowName());

// A device the driver reports lost at the third submission, having dropped
// the two tiles before it: once lost, its fences answer signalled, as a
// lost device may, though their work never ran.
int droppedSubmits = 0;
VKAPI_ATTR VkResult VKAPI_CALL submitThatDropsTheWork(VkQueue, uint32_t, const VkSubmitInfo*,
                                                      VkFence) {
  return ++droppedSubmits < 3 ? VK_SUCCESS : VK_ERROR_DEVICE_LOST;
}
VKAPI_ATTR VkResult VKAPI_CALL fenceSignalledOnceLost(VkDevice, VkFence) {
  return vulkanState().lost.load() ? VK_SUCCESS : VK_NOT_READY;
}
VKAPI_ATTR VkResult VKAPI_CALL waitOfALostDevice(VkDevice, uint32_t, const VkFence*, VkBool32,
                                                 uint64_t) {
  return vulkanState().lost.load() ? VK_ERROR_DEVICE_LOST : VK_TIMEOUT;
}

// In a child: after a loss the driver reports, a fence that says signalled
// is no proof: the tiles in flight run again on the CPU, and y ends as the
// CPU alone makes it.
[[noreturn]] void loseWithFencesThatLie() {
  ChildChecks checks;
  const int64_t tiles = 4, tileItems = 4096, n = tiles * tileItems;
  HostFloats x(n, Memory::kHeap), y(n, Memory::kHeap);
  x.ramp(1.0f, 0.0f);
  y.ramp(0.5f, 1.0f);
  const std::vector<float> expected = saxpyOnTheCpu(x, y);
  examples::SaxpyBlock block(2.5f, x.data(), y.data(), n);
  auto vulkan = std::make_shared<ParVulkanWorker>();
  checks.check(!vulkanDeviceName().empty(), "the device opened");
  CaptureStdout output;
  DriveStats lost;
  {
    OT_SWAP_VULKAN_ENTRY(submit, vkQueueSubmit, submitThatDropsTheWork);
    OT_SWAP_VULKAN_ENTRY(status, vkGetFenceStatus, fenceSignalledOnceLost);
    OT_SWAP_VULKAN_ENTRY(wait, vkWaitForFences, waitOfALostDevice);
    lost = driveBlock({vulkan}, block, n, tileItems);
  }
  checks.check(lost.started && lost.lost && !lost.finished, "the block was lost");
  checks.check(lost.collected.empty(), "nothing collected");
  checks.check(!lost.unrecoverable, "nothing changed in place");
  checks.equal(lost.unfinished.size(), static_cast<size_t>(tiles), "every tile unfinished");
  DriveStats rest =
      driveTiles({std::make_shared<ParCpuWorker>()}, block, n, tileItems, lost.unfinished);
  checks.check(rest.finished && rest.faults.empty(), "the CPU worker ran them");
  checkEqualToTheCpu(checks, y, expected);
  checks.equal(output.finish(), lossLine(), "the one loss line");
  checks.exit();
}

TEST(VulkanWorkerLossReported, ASignalledFenceOfALostDeviceIsNoProofOfWork) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD(loseWithFencesThatLie());
}

}  // namespace
}  // namespace ot
