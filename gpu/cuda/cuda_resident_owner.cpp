#include "gpu/cuda/cuda_resident_owner.h"

#include "gpu/cuda/cuda_binding.h"

namespace ot {

bool ParCudaResidentOwner::copyBack(int /*slot*/, void* /*hostArray*/, int64_t /*bytes*/) {
  if (!cudaInit()) return false;
  const CudaBinding& b = cudaBinding();
  if (b.entries.ctxSetCurrent != nullptr) b.entries.ctxSetCurrent(b.context);
  return false;  // no slot holds a device copy
}

void ParCudaResidentOwner::noteCopiedBack(int /*slot*/, void* /*hostArray*/) {}

std::shared_ptr<ParCudaResidentOwner> cudaResidentOwner() {
  static const auto owner = std::make_shared<ParCudaResidentOwner>();
  return owner;
}

}  // namespace ot
