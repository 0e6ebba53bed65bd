// The process's region table: the registered large host arrays, sorted by
// start address, and the lookups on it. Any thread may call the lookups; the
// write watch's fault handler reads the table too, so its one lock is a spin
// lock that a signal handler may take, and nothing done under it allocates
// in the handler's path or writes into array data.
#pragma once

#include <cstdint>

namespace ot {

// Flags of a region entry.
inline constexpr uint8_t kRegionWatched = 1;  // write watch armed, not yet tripped

// One registered large array: [start, end) are its usable bytes (end is not
// rounded up to the allocation unit).
struct RegionEntry {
  uintptr_t start;
  uintptr_t end;
  uint8_t flags;
};

// The table's lock: a test-and-set spin lock, lock-free and so safe to take
// inside the fault handler. Held only for lookups, table edits and the
// protection changes of the write watch.
class RegionTableLock {
 public:
  RegionTableLock();
  ~RegionTableLock();
  RegionTableLock(const RegionTableLock&) = delete;
  RegionTableLock& operator=(const RegionTableLock&) = delete;
};

// --- under RegionTableLock ---------------------------------------------

// Inserts [start, end) at its sorted place (after entries with the same
// start); false when the table could not grow.
bool insertRegion(uintptr_t start, uintptr_t end);
// Removes the entry that starts exactly at start, if any; later entries
// move down.
void removeRegion(uintptr_t start);
// The entry whose [start, end) holds the address, or nullptr. Reads only,
// allocates nothing: the fault handler calls it.
RegionEntry* regionContaining(uintptr_t address);
// The entry that starts exactly at the address, or nullptr.
RegionEntry* regionStartingAt(uintptr_t address);

// --- lookups (each takes the lock itself) ------------------------------

// The start of the registered large array that contains the address, or
// nullptr.
void* largeArrayAt(const void* address);
// End of the containing registered array minus the address; -1 when no
// registered array contains it.
int64_t largeArrayBytesAfter(const void* address);
// largeArrayAt of the address (nullptr for nullptr).
void* allocationBase(const void* address);
// True when the address is the start of a registered large array.
bool isAllocationStart(const void* address);
// -1 for nullptr, else largeArrayBytesAfter.
int64_t allocationBytesFrom(const void* address);

}  // namespace ot
