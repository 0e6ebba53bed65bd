// saxpy over 16M items on lavapipe through otd (a subprocess, a scripted
// program sending tiles of 1M items, three outstanding, and writing each
// DONE back), beside the same Vulkan worker driven in this process over the
// same block and tiles, the program's arrays in both allocated as the
// runtime allocates them. Both runs take the time from PREPARE (or the
// worker's prepareBlock) to the last result, and both results are checked
// against the CPU's. Prints the two times and their ratio (aim >= 0.8).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// In this process: the worker driven as the runtime drives it.
double inProcess() {
  Arrays a;
  ot::examples::SaxpyBlock block(kA, a.x, a.y, kItems);
  std::vector<std::shared_ptr<ot::ParWorker>> workers{ot::makeVulkanWorker()};
  if (workers[0]->name().empty()) return -1;
  const Clock::time_point at = Clock::now();
  const ot::DriveStats stats = ot::driveBlock(workers, block, kItems, kTile);
  const double took = seconds(Clock::now() - at);
  return stats.finished && a.ranOnce() ? took : -1;
}

// Through otd, the tiles sent three ahead of their results.
double throughOtd(const std::string& bin) {
  ot::testing::OtdProcess otd({.program = bin + "/otd",
                               .environment = {{"OT_TLS_LIB", bin + "/libwirecrypt.so"}}});
  if (!otd.start()) {
    std::printf("otd did not start:\n%s", otd.output().c_str());
    return -1;
  }
  Arrays a;
  ot::examples::SaxpyBlock block(kA, a.x, a.y, kItems);
  ot::testing::OfferedBlock offered(block, kItems);
  std::optional<ot::testing::ProgramLinks> links = ot::testing::ProgramLinks::open(otd.port());
  if (!links || !offered.valid()) return -1;
  const int64_t tiles = kItems / kTile;
  const Clock::time_point at = Clock::now();
  if (ot::testing::prepareBlock(*links, offered, kTile) != std::optional<uint8_t>(1)) return -1;
  int64_t sent = 0;
  auto sendNext = [&] {
    const bool ok = links->control->send(ot::FrameKind::Tile,
                                         offered.tile(sent, sent * kTile, (sent + 1) * kTile));
    ++sent;
    return ok;
  };
  for (int i = 0; i < 3 && sent < tiles; ++i) {
    if (!sendNext()) return -1;
  }
  for (int64_t done = 0; done < tiles; ++done) {
    std::optional<Bytes> body = links->nextDone(60000);
    if (!body || ot::readDone(*body).refused != 0 || ot::readDone(*body).miss != 0 ||
        !offered.applyResult(*body)) {
      return -1;
    }
    if (sent < tiles && !sendNext()) return -1;
  }
  const double took = seconds(Clock::now() - at);
  links->control->send(ot::FrameKind::Finish);
  links->ping();
  return a.ranOnce() ? took : -1;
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

  const double local = inProcess();
  const double remote = throughOtd(bin);
  if (local <= 0 || remote <= 0) {
    std::printf("otd_lavapipe_bench: a run failed (in process %.3f s, through otd %.3f s)\n", local,
                remote);
    return 1;
  }
  std::printf("saxpy, %lld items in tiles of %lld, on lavapipe\n", static_cast<long long>(kItems),
              static_cast<long long>(kTile));
  std::printf("through otd (loopback TLS):  %8.3f s\n", remote);
  std::printf("reference, in this process:  %8.3f s\n", local);
  std::printf("  in-process time against otd's: %.2f (aim >= 0.8)\n", local / remote);
  return 0;
}
