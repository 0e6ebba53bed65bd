// The write watch of large host arrays: an armed array's pages are
// read-only until its first write, which the process-wide SIGSEGV handler
// catches, records and lets through. Callable from any thread; the entries'
// watch bits and the protection changes are guarded by the region-table
// lock, which the handler takes too (it runs on whichever thread wrote).
//
// System calls that write into an armed array (read, recv, pread, ...) do
// not fault: they fail with EFAULT and the array stays armed. Code that
// receives bytes into a host array must go through user space (a buffer
// then memcpy) or through the array's twinAddress, or unwatch it first.
#pragma once

#include <cstdint>

namespace ot {

// Arms the watch of the registered array that starts exactly at the
// address: its pages (the usable bytes rounded up to 16 KB) become
// read-only. False when no entry starts there or the protection change
// fails. The first call in the process installs the fault handler (once,
// even when that protection change then fails).
bool watchWrites(void* array);

// Disarms an armed array: the watch bit is cleared and its pages are
// read-write again. Nothing for an array that is not armed.
void unwatchWrites(void* array);

// False only for an armed array that has not been written since; true
// otherwise, also for addresses that are not registered.
bool wasWritten(void* array);

// How many times the fault handler has lifted the protection of an armed
// array since the process started (one per armed array and write period).
uint64_t writeWatchTrips();

// Part of freeing: disarms the array that starts at the address and removes
// its region entry.
void disarmAndRemoveRegion(void* array);

}  // namespace ot
