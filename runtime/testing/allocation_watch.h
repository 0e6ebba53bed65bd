// Test fixture: a test binary that links ot_test_allocation_watch has its
// global operator new and delete replaced by a pair that counts, so a test
// can show what a step allocates (a frame's announced length that costs
// nothing, bytes that land in place instead of in a buffer). The counts
// are process-wide, every thread's allocations included; relaxed atomics,
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ot::testing {

// Starts both counts again from zero.
void resetAllocationWatch();
// The largest single allocation since the reset.
size_t largestAllocation();
// The bytes of every allocation since the reset added up (what was freed
// is not taken off).
uint64_t allocatedBytes();

}  // namespace ot::testing
