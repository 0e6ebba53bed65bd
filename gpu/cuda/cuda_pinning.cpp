#include "gpu/cuda/cuda_pinning.h"

#include <mutex>

#include "gpu/cuda/cuda_binding.h"
#include "par/host_array/host_array_free_hooks.h"
#include "par/host_array/host_array_regions.h"
#include "par/host_array/host_array_resident.h"

namespace ot {
namespace {

std::mutex pinLock;  // guards pinnedRanges and pinClock
CudaPinnedRange pinnedRanges[kCudaPinnedRanges];
int64_t pinClock = 0;

bool pageLockingBound() {
  const CudaBinding& b = cudaBinding();
  return b.state.load(std::memory_order_acquire) == kCudaReady &&
         b.entries.memHostRegister != nullptr && b.entries.memHostUnregister != nullptr;
}

// The entry to reuse: the first empty one after entry 0 wins over an older
// candidate, so a fresh table fills from 7 down to 0.
CudaPinnedRange& victim() {
  int candidate = 0;
  for (int i = 1; i < kCudaPinnedRanges; ++i) {
    if (pinnedRanges[i].base == 0 || pinnedRanges[i].lastUse < pinnedRanges[candidate].lastUse) {
      candidate = i;
    }
  }
  return pinnedRanges[candidate];
}

}  // namespace

bool pinHostRange(const void* address, int64_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(address);
  uintptr_t end;
  if (bytes < 1 || start == 0 ||
      __builtin_add_overflow(start, static_cast<uintptr_t>(bytes), &end)) {
    return false;
  }
  std::lock_guard<std::mutex> hold(pinLock);
  ++pinClock;
  for (CudaPinnedRange& entry : pinnedRanges) {
    if (entry.base != 0 && entry.base <= start &&
        end <= entry.base + static_cast<uintptr_t>(entry.bytes)) {
      entry.lastUse = pinClock;
      return true;
    }
  }
  if (bytes < kCudaPinMinimum || !pageLockingBound()) return false;
  // Only large arrays are pinned: their free hook unregisters the range
  // before the memory goes. Memory outside them could be freed and reused
  // while still registered, and a later hit would hand the driver stale
  // pages.
  void* base = allocationBase(address);
  if (base == nullptr) return false;
  const int64_t length = allocationBytesFrom(base);
  if (length < 1 || end > reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(length)) {
    return false;
  }
  // The hook goes in before the registration: an array freed meanwhile on
  // another thread then waits in its hook for this lock and unregisters.
  addFreeHook(base, unregisterCudaBuffer);
  const CudaEntryPoints& e = cudaBinding().entries;
  CudaPinnedRange& entry = victim();
  if (entry.base != 0) {
    e.memHostUnregister(reinterpret_cast<void*>(entry.base));
    entry.base = 0;
  }
  if (e.memHostRegister(base, static_cast<size_t>(length), cuda::kCudaHostRegisterPortable) !=
      cuda::kCudaSuccess) {
    return false;
  }
  entry = {reinterpret_cast<uintptr_t>(base), length, pinClock};
  return true;
}

void cudaBlockFreed(void* array) {
  forgetResident(array);
  const auto start = reinterpret_cast<uintptr_t>(array);
  if (start == 0) return;
  std::lock_guard<std::mutex> hold(pinLock);
  bool contextSet = false;
  for (CudaPinnedRange& entry : pinnedRanges) {
    if (entry.base != start) continue;
    if (pageLockingBound()) {
      const CudaBinding& b = cudaBinding();
      // The freeing thread may be one that never used CUDA.
      if (!contextSet && b.entries.ctxSetCurrent != nullptr) b.entries.ctxSetCurrent(b.context);
      contextSet = true;
      b.entries.memHostUnregister(array);
    }
    entry.base = 0;
    entry.bytes = 0;
  }
}

void unregisterCudaBuffer(void* array) { cudaBlockFreed(array); }

void cudaPinnedRanges(CudaPinnedRange (&out)[kCudaPinnedRanges]) {
  std::lock_guard<std::mutex> hold(pinLock);
  for (int i = 0; i < kCudaPinnedRanges; ++i) out[i] = pinnedRanges[i];
}

}  // namespace ot
