// Page-locked host ranges for the CUDA worker: a process-wide table of eight
// ranges the driver copies to and from in place, and the free hook that
// forgets an array when it goes. pinHostRange runs on the thread that drives
// a CUDA worker (with that worker's context current); cudaBlockFreed and
// unregisterCudaBuffer on whichever thread frees a large array. One mutex
// guards the table (taken before the region-table lock, never held across a
// device wait).
#pragma once

#include <cstdint>

namespace ot {

inline constexpr int kCudaPinnedRanges = 8;
inline constexpr int64_t kCudaPinMinimum = 1048576;  // a new range is pinned from 1 MiB on

// True when [address, address + bytes) lies inside a page-locked range after
// the call. A range inside one pinned before costs no driver call. A new
// range needs at least kCudaPinMinimum bytes, both page-locking entry points,
// and must lie inside a large host array: the whole array is registered and
// gets a free hook, so no pinned range outlives its memory. The least
// recently used entry (an empty one first) makes room.
bool pinHostRange(const void* address, int64_t bytes);

// Forgets an array that is being freed: drops it from the kept-on-GPU table
// and unregisters every pinned entry that starts at its address (with
// device 0's context current on the calling thread).
void cudaBlockFreed(void* array);

// The free hook installed on pinned large arrays; does what cudaBlockFreed
// does.
void unregisterCudaBuffer(void* array);

// A copy of the table, for tests: base 0 marks an empty entry.
struct CudaPinnedRange {
  uintptr_t base = 0;
  int64_t bytes = 0;
  int64_t lastUse = 0;
};
void cudaPinnedRanges(CudaPinnedRange (&out)[kCudaPinnedRanges]);

}  // namespace ot
