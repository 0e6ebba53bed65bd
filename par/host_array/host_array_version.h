// Host-array versions: a number per large array that stays the same while
// the program has not written the array, so a GPU worker holding a device
// copy can skip the upload. The version table (64 pairs) and the clock take
// no lock: they belong to the thread that drives the workers, and a second
// driving thread must serialise its calls. The fault handler never touches
// them.
#pragma once

#include <cstdint>

namespace ot {

struct ParLayout;

// The array's version, or -1 for nullptr and for an address that cannot be
// watched (anything but the start of a registered large array). A call
// arms the array's write watch (so system calls that write into it fail
// with EFAULT until it is written from user space: par/host_array/host_array_watch.h),
// and the version changes exactly when the array was written since the
// previous call, bumped, disarmed, or replaced by a new array at the same
// address. Every call on an address without a version still uses up
// version numbers.
int64_t hostArrayVersion(const void* address);

// Marks the array that holds the address as changed: its watch is disarmed
// and the pairs of the address and of the array's start get new versions.
void bumpHostArrayVersion(const void* address);

// Bumps every array and named global the block may write, as its layout
// describes them: the address stored in the argument record at each
// written array's arrayPtrOffset (a slot that does not lie within the
// layout's argsSize is skipped), then each written global's globalAddress.
// The GPU workers call it when they prepare and when they end a block:
// device writes reach host memory without passing the write watch.
void noteBlockWrites(const void* argumentRecord, const ParLayout& layout);

}  // namespace ot
