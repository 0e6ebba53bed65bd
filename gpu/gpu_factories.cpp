#include "gpu/gpu_factories.h"

#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_worker.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "par/worker_factories.h"

namespace ot {

void registerGpuFactories() {
  registerCudaFactories(addCudaWorkers, cudaDeviceName);
  registerVulkanFactories(makeVulkanWorker, vulkanDeviceName);
}

}  // namespace ot
