/*
 * Keeps the region table as one malloc'd array of entries sorted by start address, searched by a
 * binary search for the first start above an address, grown by doubling from 64 entries and edited
 * by memmove so the order survives every insert and removal. The spin lock is the only guard: the
 * unexported-style functions insertRegion, removeRegion, regionContaining and regionStartingAt
 * assume the caller already holds RegionTableLock, while the exported lookups take it themselves
 * and read what they need from an entry before releasing it.
 */
#include "par/host_array/host_array_regions.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace ot {
namespace {

// Room of the first table; each later growth doubles it (64, 128, 256, ...).
constexpr uint32_t kFirstRoom = 64;

// Clear means unlocked; test_and_set returning false means this thread took it.
std::atomic_flag regionLock = ATOMIC_FLAG_INIT;

// The table itself: plain storage (no destructor runs at exit, while other
// threads or the fault handler may still read it).
RegionEntry* regionEntries = nullptr;
// regionCount entries are in use and sorted; regionCount never exceeds regionRoom.
uint32_t regionCount = 0;
uint32_t regionRoom = 0;

// Index of the first entry whose start lies above the address.
uint32_t firstStartAbove(uintptr_t address) {
  // Upper-bound search. Example: starts {100, 200, 300} and address 200: mid 1 (200 is not above)
  // gives lo 2, mid 2 (300 is above) gives hi 2, result 2; address 50 gives 0.
  uint32_t lo = 0;
  uint32_t hi = regionCount;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (regionEntries[mid].start > address) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

bool growRegionTable() {
  // Computed in 64 bits so the doubled room can be checked against UINT32_MAX before it is
  // narrowed.
  uint64_t room = regionRoom == 0 ? kFirstRoom : uint64_t{regionRoom} * 2;
  if (room > UINT32_MAX) return false;
  auto* grown = static_cast<RegionEntry*>(std::malloc(room * sizeof(RegionEntry)));
  // On failure the old table is left as it was and still usable.
  if (grown == nullptr) return false;
  if (regionCount > 0) std::memcpy(grown, regionEntries, regionCount * sizeof(RegionEntry));
  std::free(regionEntries);
  regionEntries = grown;
  regionRoom = static_cast<uint32_t>(room);
  return true;
}

}  // namespace

RegionTableLock::RegionTableLock() {
  // The acquire here pairs with the release in the destructor, so table edits made under one
  // holder are seen by the next.
  while (regionLock.test_and_set(std::memory_order_acquire)) {
    __builtin_ia32_pause();
  }
}

RegionTableLock::~RegionTableLock() { regionLock.clear(std::memory_order_release); }

bool insertRegion(uintptr_t start, uintptr_t end) {
  // Grows only when full; a failed growth leaves the table unchanged.
  if (regionCount == regionRoom && !growRegionTable()) return false;
  // The first start above, so an entry with an equal start goes after the existing one; the
  // memmove shifts the tail up one slot, which the room check above guarantees exists.
  uint32_t at = firstStartAbove(start);
  std::memmove(regionEntries + at + 1, regionEntries + at,
               (regionCount - at) * sizeof(RegionEntry));
  // A new entry starts unwatched.
  regionEntries[at] = RegionEntry{start, end, 0};
  ++regionCount;
  return true;
}

void removeRegion(uintptr_t start) {
  RegionEntry* entry = regionStartingAt(start);
  if (entry == nullptr) return;
  uint32_t at = static_cast<uint32_t>(entry - regionEntries);
  // Shifts the regionCount - at - 1 entries after it down over it.
  std::memmove(regionEntries + at, regionEntries + at + 1,
               (regionCount - at - 1) * sizeof(RegionEntry));
  --regionCount;
}

RegionEntry* regionContaining(uintptr_t address) {
  // Only the last entry starting at or before the address is checked. Example: entry [100, 200):
  // address 150 gives above 1 and candidate 0, found; address 200 is not below end, so nullptr.
  uint32_t above = firstStartAbove(address);
  if (above == 0) return nullptr;
  RegionEntry* candidate = &regionEntries[above - 1];
  return address < candidate->end ? candidate : nullptr;
}

RegionEntry* regionStartingAt(uintptr_t address) {
  // Not through regionContaining: an empty array (count 0) contains no
  // address but still has its entry.
  uint32_t above = firstStartAbove(address);
  if (above == 0) return nullptr;
  RegionEntry* candidate = &regionEntries[above - 1];
  return candidate->start == address ? candidate : nullptr;
}

void* largeArrayAt(const void* address) {
  // The lock stays held until start is read, since the entry pointer can move or vanish once
  // another thread edits the table.
  RegionTableLock lock;
  RegionEntry* entry = regionContaining(reinterpret_cast<uintptr_t>(address));
  return entry != nullptr ? reinterpret_cast<void*>(entry->start) : nullptr;
}

int64_t largeArrayBytesAfter(const void* address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  RegionTableLock lock;
  RegionEntry* entry = regionContaining(at);
  // Example: a 65536-byte array at A and address A + 100 give 65436.
  return entry != nullptr ? static_cast<int64_t>(entry->end - at) : -1;
}

void* allocationBase(const void* address) {
  return address != nullptr ? largeArrayAt(address) : nullptr;
}

bool isAllocationStart(const void* address) {
  if (address == nullptr) return false;
  RegionTableLock lock;
  return regionStartingAt(reinterpret_cast<uintptr_t>(address)) != nullptr;
}

int64_t allocationBytesFrom(const void* address) {
  return address != nullptr ? largeArrayBytesAfter(address) : -1;
}

}  // namespace ot
