// saxpy over 16M items on lavapipe through otd (a subprocess, a scripted
// program sending tiles of 1M items, three outstanding, and writing each
// DONE back), beside the same Vulkan worker driven in this process over the
// same block and tiles, the program's arrays in both allocated as the
// runtime allocates them. Two blocks each, on one daemon (one program's
// links) and on one worker, each block on arrays of its own: the first
// meets fresh memory, the second what the first left. Both runs take the
// time from PREPARE (or the worker's prepareBlock) to the last result, and
// both results are checked against the CPU's. Prints the times, their
// ratios, the daemon's minor page faults a tile over the second block, and
// what fresh memory costs here (first_touch.h).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/bench/first_touch.h"
#include "daemon/bench/process_figures.h"
#include "daemon/testing/otd_process.h"
#include "daemon/testing/scripted_program.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "par/host_array/host_array.h"
#include "par/examples/saxpy.h"
#include "par/testing/worker_driver.h"
#include "protocol/tile_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
using ot::testing::Bytes;

constexpr int64_t kItems = int64_t{1} << 24;
constexpr int64_t kTile = int64_t{1} << 20;
constexpr float kA = 2.0f;

// The program's arrays as the runtime allocates them (large host arrays,
// which the worker on an integrated device maps rather than copies), so the
// in-process run is the one a real program gets.
struct Arrays {
  ot::LargeArrayPtr xArray{ot::allocLargeArray(kItems, sizeof(float), nullptr)};
  ot::LargeArrayPtr yArray{ot::allocLargeArray(kItems, sizeof(float), nullptr)};
  float* x = static_cast<float*>(xArray.get());
  float* y = static_cast<float*>(yArray.get());
  Arrays() {
    for (int64_t i = 0; i < kItems; ++i) {
      x[i] = static_cast<float>(i % 1013);
      y[i] = static_cast<float>(i % 5);
    }
  }
  bool ranOnce() const {
    for (int64_t i = 0; i < kItems; ++i) {
      if (y[i] != kA * static_cast<float>(i % 1013) + static_cast<float>(i % 5)) return false;
    }
    return true;
  }
};

double secondsSince(Clock::time_point at) {
  return std::chrono::duration<double>(Clock::now() - at).count();
}

// Each block's time, first and second, on one worker or one daemon.
struct TwoBlocks {
  double first = -1;
  double second = -1;
  double secondFaults = 0;  // the daemon's minor page faults a tile in the second
  bool ran() const { return first > 0 && second > 0; }
};

// In this process: the worker driven as the runtime drives it, two blocks
// each on arrays of its own.
TwoBlocks inProcess() {
  TwoBlocks times;
  std::vector<std::shared_ptr<ot::ParWorker>> workers{ot::makeVulkanWorker()};
  if (workers[0]->name().empty()) return times;
  for (double* took : {&times.first, &times.second}) {
    Arrays a;
    ot::examples::SaxpyBlock block(kA, a.x, a.y, kItems);
    const Clock::time_point at = Clock::now();
    const ot::DriveStats stats = ot::driveBlock(workers, block, kItems, kTile);
    const double seconds = secondsSince(at);
    if (!stats.finished || !a.ranOnce()) return times;
    *took = seconds;
  }
  return times;
}

// One block through otd on the links, the tiles sent three ahead of their
// results; seconds from PREPARE to the last result, or -1.
double blockThroughOtd(ot::testing::ProgramLinks& links) {
  Arrays a;
  ot::examples::SaxpyBlock block(kA, a.x, a.y, kItems);
  ot::testing::OfferedBlock offered(block, kItems);
  if (!offered.valid()) return -1;
  const int64_t tiles = kItems / kTile;
  const Clock::time_point at = Clock::now();
  if (ot::testing::prepareBlock(links, offered, kTile) != std::optional<uint8_t>(1)) return -1;
  int64_t sent = 0;
  auto sendNext = [&] {
    const bool ok = links.control->send(ot::FrameKind::Tile,
                                        offered.tile(sent, sent * kTile, (sent + 1) * kTile));
    ++sent;
    return ok;
  };
  for (int i = 0; i < 3 && sent < tiles; ++i) {
    if (!sendNext()) return -1;
  }
  for (int64_t done = 0; done < tiles; ++done) {
    std::optional<Bytes> body = links.nextDone(60000);
    if (!body || ot::readDone(*body).refused != 0 || ot::readDone(*body).miss != 0 ||
        !offered.applyResult(*body)) {
      return -1;
    }
    if (sent < tiles && !sendNext()) return -1;
  }
  const double took = secondsSince(at);
  if (!links.control->send(ot::FrameKind::Finish) || !links.ping()) return -1;
  return a.ranOnce() ? took : -1;
}

// Through otd, two blocks on one program's links, each on arrays of its
// own; the daemon's minor page faults over the second.
TwoBlocks throughOtd(const std::string& bin) {
  TwoBlocks times;
  ot::testing::OtdProcess otd({.program = bin + "/otd",
                               .environment = {{"OT_TLS_LIB", bin + "/libwirecrypt.so"}}});
  if (!otd.start()) {
    std::printf("otd did not start:\n%s", otd.output().c_str());
    return times;
  }
  std::optional<ot::testing::ProgramLinks> links = ot::testing::ProgramLinks::open(otd.port());
  if (!links) return times;
  times.first = blockThroughOtd(*links);
  const int64_t faultsBefore = ot::testing::minorFaults(otd.pid());
  if (times.first > 0) times.second = blockThroughOtd(*links);
  times.secondFaults = static_cast<double>(ot::testing::minorFaults(otd.pid()) - faultsBefore) /
                       static_cast<double>(kItems / kTile);
  return times;
}

}  // namespace

int main() {
  const std::string manifest = ot::testing::OtdProcess::lavapipeManifest();
  if (manifest.empty()) {
    std::printf("otd_lavapipe_bench: lavapipe is missing (mesa-vulkan-drivers)\n");
    return 1;
  }
  setenv("VK_ICD_FILENAMES", manifest.c_str(), 0);
  setenv("LP_NUM_THREADS", "2", 1);  // as the otd fixture gives its child
  std::string here = ot::testing::OtdProcess::besideTheTest("");
  here.pop_back();  // the bench folder
  const std::string bin = here.substr(0, here.rfind('/')) + "/bin";

  const TwoBlocks local = inProcess();
  const TwoBlocks remote = throughOtd(bin);
  if (!local.ran() || !remote.ran()) {
    std::printf("otd_lavapipe_bench: a run failed (in process %.3f s and %.3f s, through otd %.3f s "
                "and %.3f s)\n",
                local.first, local.second, remote.first, remote.second);
    return 1;
  }
  std::printf("saxpy, %lld items in tiles of %lld, on lavapipe, two blocks\n",
              static_cast<long long>(kItems), static_cast<long long>(kTile));
  std::printf("                              first block  second block\n");
  std::printf("through otd (loopback TLS):  %10.3f s  %10.3f s\n", remote.first, remote.second);
  std::printf("reference, in this process:  %10.3f s  %10.3f s\n", local.first, local.second);
  std::printf("  in-process time against otd's: %.2f and %.2f (aim >= 0.35)\n",
              local.first / remote.first, local.second / remote.second);
  std::printf("  the daemon's minor page faults a tile in the second block: %.0f (the otd process's,\n"
              "  all its threads; from PREPARE to the last result)\n",
              remote.secondFaults);
  ot::testing::printFirstTouch(ot::testing::measureFirstTouch());
  return 0;
}
