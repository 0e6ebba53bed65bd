// The Vulkan worker when its device is lost, with OT_PAR_VULKAN_LOSE naming
// the submission that loses it (the count is per process, so each case runs
// in a child of its own): the tiles in flight come back, oldest first,
// marked when they shared the block's arrays in place; one loss line; no
// tile is taken again; and a block lost midway still ends with the CPU's
// results once the CPU worker has run the tiles handed back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_child_checks.h"
#include "gpu/vulkan/tests/vulkan_worker_fixtures.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "par/cpu_worker.h"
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

struct LossCase {
  const char* name;
  Memory memory;
  bool inPlace;  // what the handed-back tiles say
  friend void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }
};

const LossCase kLosses[] = {
    {"arrays shared in place", Memory::kLargeArray, true},
    {"arrays in mapped copies", Memory::kHeap, false},
};

// In a child: the second submission loses the device with two tiles in
// flight.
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
  checks.check(worker->pollTile() == nullptr, "pollTile hands nothing back");
  checks.check(worker->describe().ends_with(", 0)"), "nothing in flight: " + worker->describe());
  ParTiles orphans = worker->takeOrphanTiles();
  checks.equal(orphans.size(), size_t{2}, "tiles handed back");
  if (orphans.size() == 2) {
    checks.check(orphans[0] == first && orphans[1] == second, "oldest first");
    checks.equal(orphans[0]->inPlace, c.inPlace, "the first's inPlace");
    checks.equal(orphans[1]->inPlace, c.inPlace, "the second's inPlace");
    checks.check(!orphans[0]->done && !orphans[1]->done, "not done");
  }
  checks.check(worker->takeOrphanTiles().empty(), "handed over once");
  checks.check(!worker->waitTile(*first), "a handed-back tile is in no slot");
  checks.check(worker->pollTile() == nullptr, "still nothing");
  checks.check(!worker->takesBlock(block, text, &*layout), "no block taken after the loss");
  worker->drain();
  worker->endBlock();
  checks.equal(output.finish(), lossLine(), "the one loss line");
  checks.exit();
}

class VulkanWorkerLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(VulkanWorkerLoss, HandsBackBothTilesInFlightOnceAndTakesNoMore) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD(loseWithTwoTilesInFlight(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Memories, VulkanWorkerLoss, ::testing::ValuesIn(kLosses),
                         testing::RowName());

// In a child: the fifth submission loses the device midway through a block.
[[noreturn]] void loseMidBlock() {
  ChildChecks checks;
  setenv("OT_PAR_VULKAN_LOSE", "5", 1);
  const int64_t tiles = 40, tileItems = 4096, n = tiles * tileItems;
  // In place: the device may have written part of a handed-back tile
  // already; y = 2x writes the same bytes when the tile runs again.
  HostFloats x(n, Memory::kLargeArray), y(n, Memory::kLargeArray);
  x.ramp(1.0f, 0.0f);
  DoubleBlock block(x.data(), y.data(), n);
  auto vulkan = std::make_shared<ParVulkanWorker>();
  checks.check(!vulkanDeviceName().empty(), "the device opened");
  CaptureStdout output;
  DriveStats lost = driveBlock({vulkan}, block, n, tileItems);
  checks.check(lost.started && lost.lost && !lost.finished, "the block was lost midway");
  checks.check(lost.faults.empty(), "no contract breach");
  // Four tiles went through before the fifth submission lost the device;
  // the tiles then in flight (that one and up to two before it) come
  // back first, marked, then the tiles never issued.
  size_t handedBack = 0;
  while (handedBack < lost.unfinished.size() && lost.unfinished[handedBack]->inPlace) ++handedBack;
  checks.check(handedBack >= 1 && handedBack <= 3, "1 to 3 tiles in flight handed back");
  checks.equal(lost.collected.size() + handedBack, size_t{5}, "tiles issued");
  checks.equal(lost.collected.size() + lost.unfinished.size(), static_cast<size_t>(tiles),
               "every tile either collected or unfinished");
  for (size_t i = 0; i < lost.unfinished.size(); ++i) {
    checks.equal(lost.unfinished[i]->index, static_cast<int64_t>(lost.collected.size() + i),
                 "unfinished in order");
  }
  DriveStats rest =
      driveTiles({std::make_shared<ParCpuWorker>()}, block, n, tileItems, lost.unfinished);
  checks.check(rest.finished && rest.faults.empty(), "the CPU worker ran the rest");
  bool equal = true;
  for (int64_t i = 0; i < n; ++i) equal = equal && y.data()[i] == 2.0f * x.data()[i];
  checks.check(equal, "y = 2x everywhere");
  checks.equal(output.finish(), lossLine(), "the one loss line");
  checks.exit();
}

TEST(VulkanWorkerLossMidBlock, TheCpuWorkerFinishesWhatTheLostDeviceHandedBack) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD(loseMidBlock());
}

}  // namespace
}  // namespace ot
