// Large host arrays (64 KB and more): 16 KB-aligned, zeroed, registered in
// the region table and, where the system allows, mapped twice so that GPU
// interface calls can be handed the twin view, which the write watch never
// protects. Callable from any thread; registration takes the region-table
// lock (par/host_array/host_array_regions.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ot {

inline constexpr size_t kLargeArrayThreshold = 65536;  // arrays this size and up are large
inline constexpr size_t kLargeArrayUnit = 16384;       // alignment and allocation unit
inline constexpr uint32_t kLargeArrayTag = 0x554C4F43; // "ULOC" read from the top byte

using FreeHook = void (*)(void* array);

// The runtime's array header, the 48 bytes right before a large array's
// first data byte.
struct LargeArrayHeader {
  uint64_t allocationBase;  // twin: first view | 1; heap: heap block + 8
  uint64_t elementSize;
  uint64_t elementCount;
  FreeHook freeHook;        // called once with the array's address when freed
  uint64_t weakReferences;  // kept empty: C++ ownership stands in for it
  uint32_t tag;             // kLargeArrayTag
  uint32_t referenceCount;  // 1 at allocation
};
static_assert(sizeof(LargeArrayHeader) == 48);

// Allocates count x elementSize zeroed bytes on a 16 KB boundary, rounded up
// to whole 16 KB units (at least one), and registers the array; hook is its
// free hook or nullptr. Twin-mapped when the system gives the mapping, else
// on the heap (silently: such an array has no twin). nullptr when memory is
// exhausted. When count x elementSize would overflow, writes
// "otk: an allocation overflows its size" to standard error and ends the
// process with status 134. When the region table cannot grow the array is
// handed out unregistered: it is never watched and has no version.
void* allocLargeArray(uint64_t count, uint64_t elementSize, FreeHook hook);

// Frees an array from allocLargeArray: runs its free hook, disarms its write
// watch and removes its region entry, then unmaps or frees its memory.
// Nothing for nullptr.
void freeLargeArray(void* array);

// Owner of one large array.
struct LargeArrayFree {
  void operator()(void* array) const { freeLargeArray(array); }
};
using LargeArrayPtr = std::unique_ptr<void, LargeArrayFree>;

// The header of an array from allocLargeArray (or of any runtime array of
// 1 KB and more); reads the 48 bytes before the address.
LargeArrayHeader* largeArrayHeader(void* array);

// True when the address is the start of a registered large array that
// carries the large-array tag (nullptr: false). Memory in front of any
// other address is never read, so foreign memory is safe to ask about; an
// array the region table could not register counts as untagged. Takes the
// region-table lock, so it and twinAddress are never called under it.
bool isTaggedArray(void* array);

// The array's address in its twin view, or nullptr when the address is not
// a tagged array (isTaggedArray) or its memory is not a twin mapping. The
// twin byte of array[i] is twin[i]: both views share pages.
void* twinAddress(void* array);

// Test switch: when true, allocLargeArray skips the twin mapping and takes
// the heap path. Set it before the allocations it should affect.
void setLargeArraysOnHeapForTesting(bool onHeap);

}  // namespace ot
