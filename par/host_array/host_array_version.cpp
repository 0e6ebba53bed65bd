/*
 * Keeps at most 64 address-to-version pairs in insertion order and a counter that hands out
 * version numbers. hostArrayVersion finds or creates the address's pair and, when the write watch
 * reports a write (or cannot watch the address), gives the pair a new number and re-arms the
 * watch. bumpHostArrayVersion disarms and renumbers, and noteBlockWrites reads array addresses out
 * of a block's argument record to bump each one.
 */
#include "par/host_array/host_array_version.h"

#include <cstring>

#include "par/host_array/host_array_regions.h"
#include "par/layout.h"
#include "par/host_array/host_array_watch.h"

namespace ot {
namespace {

// The 65th distinct key drops the oldest pair.
constexpr int kVersionPairs = 64;

struct VersionPair {
  const void* key;
  uint64_t version;
};

// In insertion order; the oldest pair is dropped for a new key when full.
VersionPair versionTable[kVersionPairs];
int versionCount = 0;
uint64_t versionClock = 0;

// Pre-increment: the first number handed out is 1.
uint64_t newVersion() { return ++versionClock; }

VersionPair& pairFor(const void* key) {
  for (int i = 0; i < versionCount; ++i) {
    if (versionTable[i].key == key) return versionTable[i];
  }
  // When full, the 63 newer pairs shift down over the oldest at index 0 and the new key takes the
  // last slot; a found pair is never moved, so order is by first insertion, not by use.
  if (versionCount == kVersionPairs) {
    std::memmove(versionTable, versionTable + 1, (kVersionPairs - 1) * sizeof(VersionPair));
    --versionCount;
  }
  // A new key gets a fresh number at once, so a key dropped and seen again never gets back its old
  // version.
  versionTable[versionCount] = VersionPair{key, newVersion()};
  return versionTable[versionCount++];
}

}  // namespace

int64_t hostArrayVersion(const void* address) {
  if (address == nullptr) return -1;
  VersionPair& pair = pairFor(address);
  void* array = const_cast<void*>(address);
  // wasWritten is also true for an unregistered address, so such a call takes a new number, then
  // watchWrites fails and -1 is returned.
  if (wasWritten(array)) {
    pair.version = newVersion();
    if (!watchWrites(array)) return -1;
  }
  return static_cast<int64_t>(pair.version);
}

void bumpHostArrayVersion(const void* address) {
  // The start of the registered array holding the address, so an interior address disarms its
  // whole array.
  void* base = allocationBase(address);
  unwatchWrites(base != nullptr ? base : const_cast<void*>(address));
  for (int i = 0; i < versionCount; ++i) {
    const void* key = versionTable[i].key;
    if (key == address || (base != nullptr && key == base)) versionTable[i].version = newVersion();
  }
}

void noteBlockWrites(const void* argumentRecord, const ParLayout& layout) {
  const auto* record = static_cast<const uint8_t*>(argumentRecord);
  // Capped at kParLayoutSlots so a larger count never reads past the layout's fixed arrays.
  for (uint32_t i = 0; i < layout.arrayCount && i < kParLayoutSlots; ++i) {
    int64_t offset = layout.arrayPtrOffset[i];
    // The slot must hold a whole 8-byte address inside argsSize: with argsSize 32, offsets 0 to 24
    // are read.
    if (layout.arrayReadOnly[i] || record == nullptr || offset < 0 ||
        offset > layout.argsSize - int64_t{sizeof(uint64_t)}) {
      continue;
    }
    const void* array;
    // memcpy, since the slot in the record need not be aligned for a pointer.
    std::memcpy(&array, record + offset, sizeof array);
    bumpHostArrayVersion(array);
  }
  for (uint32_t i = 0; i < layout.globalCount && i < kParLayoutSlots; ++i) {
    if (!layout.globalReadOnly[i]) {
      bumpHostArrayVersion(reinterpret_cast<const void*>(layout.globalAddress[i]));
    }
  }
}

}  // namespace ot
