// otd: lends this machine's GPUs to par programs elsewhere on the network.
// A thin main over daemonMain; the GPU workers are the Vulkan device's.
#include <memory>

#include "daemon/daemon_program.h"
#include "gpu/vulkan/vulkan_worker.h"

int main(int argc, char** argv) {
  ot::runDaemonProgram(argc, argv,
                       {.warmUpGpu = [] {},
                        .gpuWorkers = [] {
                          ot::GpuWorkers gpus;
                          std::shared_ptr<ot::ParWorker> vulkan = ot::makeVulkanWorker();
                          if (!vulkan->name().empty()) gpus.push_back(std::move(vulkan));
                          return gpus;
                        }});
}
