// How the Vulkan worker's tiles reach the bytes of a block's arrays and
// named globals: each one's use (host bytes, element size, footprint), the
// slice a tile [lo, hi) moves, the bytes one tile of n items moves, and the
// one copy every staging and slice transfer goes through, which checks both
// ends first. Footprints come from headers that programs send, so nothing
// here trusts their signs or sizes. Pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>

#include "par/layout.h"

namespace ot {

// Arrays and named globals a block has at most: bindings 1 .. 32.
inline constexpr uint32_t kVulkanDataUses = 2 * kParLayoutSlots;

// One array or named global of a block, as the worker moves it.
struct VulkanBindingUse {
  uint8_t* host = nullptr;  // the host bytes: the record's pointer, or the global's address
  int64_t bytes = 0;        // their length (the layout's arrayBytes or globalBytes)
  int64_t elemSize = 1;     // at least 1
  bool sliced = false;      // it has a footprint: tiles move their slices only
  int64_t stride = 0;       // the footprint in elements; all 0 when not sliced
  int64_t begin = 0;
  int64_t end = 0;
  bool readOnly = false;
  bool global = false;      // a named global (else an array)
  bool writeOnly = false;   // a named global the block only writes

  // A named global written only, one element per item: its old contents
  // never matter, so its slices are copied back but never sent.
  bool sendsNothing() const { return global && writeOnly && stride == 1; }
  // What one tile moves in each direction counts once: read-only bindings
  // and globals that send nothing; the others move both ways.
  int64_t directions() const { return readOnly || sendsNothing() ? 1 : 2; }
};

// Elements [from, to) of a binding, and their bytes at byte offset `offset`.
struct VulkanSlice {
  int64_t from = 0;
  int64_t to = 0;
  int64_t offset = 0;  // from x elemSize
  int64_t bytes = 0;   // (to - from) x elemSize; 0 for an empty slice
};

// The arrays (binding 1 + i) then the named globals (binding 1 + A + j) of
// the layout, with each array's address read from the record at its
// arrayPtrOffset (the layout keeps those inside the record); `count` gets
// A + G.
void bindingUsesOf(const uint8_t* record, const ParLayout& layout,
                   std::array<VulkanBindingUse, kVulkanDataUses>& uses, uint32_t& count);

// The slice of tile [lo, hi): the elements tileElements (par/tile_slice.h)
// gives, the slice empty (to = from) when they cross; an unsliced binding's
// slice is empty.
VulkanSlice tileSliceOf(const VulkanBindingUse& use, int64_t lo, int64_t hi);

// The most bytes a slice of a tile of `items` items can hold:
// (stride x items + end - begin) x elemSize, clamped to [0, bytes].
int64_t sliceBytesAtMost(const VulkanBindingUse& use, int64_t items);

// The bytes a tile of n items moves between host and device: over the
// sliced arrays and globals, directions x (stride x n + end - begin) x
// element size, saturating.
int64_t vulkanTileBytes(const ParLayout& layout, int64_t n);
// The most items a tile may hold so that its transfers stay within
// tileMegabytes(): tileMegabytes x 2^20 / (the bytes one more item moves),
// or 0 (no cap) when one more item moves nothing.
int64_t vulkanTileLength(const ParLayout& layout);

// Copies `bytes` bytes from source + sourceOffset to destination +
// destinationOffset when both ranges lie inside their buffers' lengths;
// false, copying nothing, when either does not (or a figure is negative).
bool copyInside(void* destination, int64_t destinationBytes, int64_t destinationOffset,
                const void* source, int64_t sourceBytes, int64_t sourceOffset, int64_t bytes);

// The range [offset, offset + bytes) lies inside [0, capacity).
bool rangeInside(int64_t offset, int64_t bytes, int64_t capacity);

}  // namespace ot
