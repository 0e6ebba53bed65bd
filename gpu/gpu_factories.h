// Hands the worker set and the GPU warm-up (par/worker_factories.h) the GPU
// workers and device openers of this build. A program's main calls it
// first, before warmUpGpu; any thread may, and a second call changes
// nothing.
#pragma once

namespace ot {

// Registers the CUDA workers (addCudaWorkers) with cudaDeviceName, and the
// Vulkan worker (makeVulkanWorker) with vulkanDeviceName.
void registerGpuFactories();

}  // namespace ot
