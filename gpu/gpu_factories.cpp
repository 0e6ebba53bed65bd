#include "gpu/gpu_factories.h"

#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_worker.h"
#include "par/worker_factories.h"

namespace ot {

void registerGpuFactories() { registerCudaFactories(addCudaWorkers, cudaDeviceName); }

}  // namespace ot
