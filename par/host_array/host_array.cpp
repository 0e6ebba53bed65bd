#include "par/host_array/host_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "par/host_array/host_array_regions.h"
#include "par/host_array/host_array_watch.h"

namespace ot {
namespace {

// Counts above this (times the element size) leave no room for the rounding
// and the header in 64 bits.
constexpr uint64_t kLargestAllocation = UINT64_MAX - 1048576;
// The heap block holds the rounded data, a unit to find the boundary in, and
// the header with the 8 bytes in front of it.
constexpr uint64_t kHeapSlack = kLargeArrayUnit + 56;

// The first 24 bytes of a twin mapping's first view.
struct TwinHeader {
  char magic[4];        // "TWIN"
  uint32_t unused;
  int64_t handle;       // the section's handle: always -1, nothing stays open
  uint64_t secondView;  // start of the second view
};

std::atomic<bool> heapForTesting{false};

uint64_t roundedBytes(uint64_t bytes) {
  if (bytes <= 16) bytes = 16;
  return (bytes + kLargeArrayUnit - 1) & ~uint64_t{kLargeArrayUnit - 1};
}

[[noreturn]] void overflowExit() {
  static const char kMessage[] = "otk: an allocation overflows its size\n";
  (void)!write(2, kMessage, sizeof kMessage - 1);
  _exit(134);
}

// A shared anonymous mapping of viewBytes starting on a 16 KB boundary (the
// system gives only page alignment: map a unit more and trim both ends).
void* mapAlignedShared(uint64_t viewBytes) {
  uint64_t mapped = viewBytes + kLargeArrayUnit;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + kLargeArrayUnit - 1) & ~uintptr_t{kLargeArrayUnit - 1};
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t tail = aligned + viewBytes;
  if (start + mapped > tail) munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  return reinterpret_cast<void*>(aligned);
}

// The first view, and a second view of the same pages made by mremap with
// old size 0: no descriptor is ever opened, so live arrays cost no file
// descriptors. nullptr when either view cannot be made.
char* mapTwinViews(uint64_t viewBytes) {
  if (heapForTesting.load(std::memory_order_relaxed)) return nullptr;
  void* first = mapAlignedShared(viewBytes);
  if (first == nullptr) return nullptr;
  void* second = mremap(first, 0, viewBytes, MREMAP_MAYMOVE);
  if (second == MAP_FAILED) {
    munmap(first, viewBytes);
    return nullptr;
  }
  auto* header = static_cast<TwinHeader*>(first);
  std::memcpy(header->magic, "TWIN", 4);
  header->handle = -1;
  header->secondView = reinterpret_cast<uint64_t>(second);
  return static_cast<char*>(first);
}

bool isAligned(const void* address) {
  return (reinterpret_cast<uintptr_t>(address) & (kLargeArrayUnit - 1)) == 0;
}

}  // namespace

void setLargeArraysOnHeapForTesting(bool onHeap) {
  heapForTesting.store(onHeap, std::memory_order_relaxed);
}

LargeArrayHeader* largeArrayHeader(void* array) {
  return reinterpret_cast<LargeArrayHeader*>(static_cast<char*>(array) - sizeof(LargeArrayHeader));
}

bool isTaggedArray(void* array) {
  // Only an array handed out here has a header in front of it. Any other
  // address (a vector's data, the first page of a mapping) is not read at
  // all: the bytes before it may belong to someone else or not be mapped.
  return array != nullptr && isAligned(array) && isAllocationStart(array) &&
         largeArrayHeader(array)->tag == kLargeArrayTag;
}

void* allocLargeArray(uint64_t count, uint64_t elementSize, FreeHook hook) {
  if (elementSize != 0 && count > kLargestAllocation / elementSize) overflowExit();
  uint64_t bytes = count * elementSize;
  uint64_t rounded = roundedBytes(bytes);

  char* array;
  uint64_t base;
  if (char* first = mapTwinViews(rounded + kLargeArrayUnit)) {
    array = first + kLargeArrayUnit;
    base = reinterpret_cast<uint64_t>(first) | 1;
  } else {
    auto* block = static_cast<char*>(std::calloc(1, rounded + kHeapSlack));
    if (block == nullptr) return nullptr;
    auto start = (reinterpret_cast<uintptr_t>(block) + 56 + kLargeArrayUnit - 1) &
                 ~uintptr_t{kLargeArrayUnit - 1};
    array = reinterpret_cast<char*>(start);
    base = reinterpret_cast<uint64_t>(block) + 8;
  }

  *largeArrayHeader(array) = LargeArrayHeader{base, elementSize, count, hook, 0, kLargeArrayTag, 1};
  auto start = reinterpret_cast<uintptr_t>(array);
  RegionTableLock lock;
  insertRegion(start, start + bytes);  // a table that cannot grow leaves it unregistered
  return array;
}

void freeLargeArray(void* array) {
  if (array == nullptr) return;
  LargeArrayHeader* header = largeArrayHeader(array);
  if (header->freeHook != nullptr) header->freeHook(array);
  if (isAligned(array)) disarmAndRemoveRegion(array);
  uint64_t base = header->allocationBase;
  if (base & 1) {
    auto* first = reinterpret_cast<TwinHeader*>(base & ~uint64_t{1});
    uint64_t viewBytes = roundedBytes(header->elementCount * header->elementSize) + kLargeArrayUnit;
    munmap(reinterpret_cast<void*>(first->secondView), viewBytes);
    munmap(first, viewBytes);
  } else {
    std::free(reinterpret_cast<void*>(base - 8));
  }
}

void* twinAddress(void* array) {
  if (!isTaggedArray(array)) return nullptr;
  uint64_t base = largeArrayHeader(array)->allocationBase;
  if ((base & 1) == 0) return nullptr;
  auto* first = reinterpret_cast<TwinHeader*>(base & ~uint64_t{1});
  if (std::memcmp(first->magic, "TWIN", 4) != 0) return nullptr;
  // The second view may lie below the first: the offset is taken in
  // addresses, where it wraps as intended, not added to a pointer.
  return reinterpret_cast<void*>(reinterpret_cast<uint64_t>(array) + first->secondView -
                                 reinterpret_cast<uint64_t>(first));
}

}  // namespace ot
