/*
 * Opens a GPU once, early, on a detached thread. warmUpGpu checks wantsGpuWarmUp and an atomic
 * flag. openGpuInBackground times openGpu and may log the result, and openGpu asks the registered
 * openers for CUDA or Vulkan according to gpuApiChoice.
 */
#include "par/gpu_warm_up.h"

#include <atomic>
#include <cstdint>
#include <optional>

#include "par/config.h"
#include "par/learned_settings.h"
#include "par/worker_factories.h"
#include "runtime/base/clock.h"
#include "runtime/base/environment.h"
#include "runtime/base/log.h"
#include "runtime/base/thread.h"

namespace ot {
namespace {

// An unset opener counts as no device and gives an empty name.
std::string openWith(const DeviceOpener& opener) { return opener ? opener() : std::string(); }

}  // namespace

std::string openGpu() {
  const WorkerFactories factories = workerFactories();
  if (gpuApiChoice() == kGpuApiVulkan) return openWith(factories.vulkanDeviceName);
  std::string name = openWith(factories.cudaDeviceName);
  if (!name.empty()) return name;
  return openWith(factories.vulkanDeviceName);
}

void openGpuInBackground() {
  const int64_t start = monotonicMicros();
  const std::string name = openGpu();
  // The device is opened even when reporting is off; the variable only decides whether the time is
  // logged.
  if (environmentVariable("OT_PAR_REPORT").empty()) return;
  const int64_t elapsed = monotonicMicros() - start;
  std::string line = "par: opened ";
  line.append(name.empty() ? "no GPU" : name)
      .append(" in the background (")
      .append(std::to_string(elapsed))
      .append(" us)");
  logInfo(line);
}

void warmUpGpu() {
  static std::atomic<bool> started{false};
  // The flag is set only when a warm-up is wanted, and exchange lets just one caller through even
  // when several race.
  if (!wantsGpuWarmUp() || started.exchange(true)) return;
  // Without a thread there is no warm-up; the device opens on first use.
  if (std::optional<Thread> thread = startThread(openGpuInBackground)) threadDetach(*thread);
}

}  // namespace ot
