// The CUDA worker's owner of host arrays kept on the device
// (ParCudaResidentOwner), one per process, made on first use under
// concurrent first use. It keeps no device copies yet (nothing in the
// system enters an array in the kept-on-GPU table), so its operations
// answer "no copy"; they are the seam a resident-array feature fills.
#pragma once

#include <memory>

#include "par/host_array/host_array_resident.h"

namespace ot {

class ParCudaResidentOwner final : public ParResidentOwner {
 public:
  // Makes device 0's context current on the calling thread and copies the
  // slot's device copy into the host array; false when the slot has none
  // (always, for now) or the copy failed.
  bool copyBack(int slot, void* hostArray, int64_t bytes) override;
  // Records the array's version as its device copy's; nothing while the
  // owner keeps no copies.
  void noteCopiedBack(int slot, void* hostArray) override;
};

// The process's owner, shared with the caller.
std::shared_ptr<ParCudaResidentOwner> cudaResidentOwner();

}  // namespace ot
