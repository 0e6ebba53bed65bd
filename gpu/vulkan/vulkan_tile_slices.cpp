/*
 * Turns a layout into one use per array and named global, then works out the slice a tile moves
 * and how many bytes tiles of n items cost. It also makes the bounds-checked copies the staging
 * and in-place paths use. Figures from the layout may be negative or huge, so sizes saturate or
 * clamp rather than overflow. Byte estimates read the layout with a null record, because only
 * sizes matter there.
 */
#include "gpu/vulkan/vulkan_tile_slices.h"

#include <algorithm>
#include <cstring>

#include "par/config.h"
#include "par/tile_slice.h"
#include "runtime/base/saturating.h"

namespace ot {

namespace {

// (stride x n + end - begin) x elemSize, saturating, never below 0.
int64_t footprintBytes(const VulkanBindingUse& use, int64_t n) {
  // Negating INT64_MIN would overflow, so it saturates to INT64_MAX instead. Example: stride 2, n
  // 10, begin -1, end 1, elemSize 4 gives 20 + 1 + 1 = 22 elements, which is 88 bytes.
  int64_t elements = saturatingAdd(saturatingAdd(saturatingMul(use.stride, n), use.end),
                                   use.begin == INT64_MIN ? INT64_MAX : -use.begin);
  // A negative element count, such as end below begin with n 0, counts as 0 bytes.
  return std::max<int64_t>(saturatingMul(std::max<int64_t>(elements, 0), use.elemSize), 0);
}

}  // namespace

void bindingUsesOf(const uint8_t* record, const ParLayout& l,
                   std::array<VulkanBindingUse, kVulkanDataUses>& uses, uint32_t& count) {
  // Uses are filled from index 0: the arrays first, then the globals, so use k is binding 1 + k.
  count = 0;
  // One binding's use; an unsliced one keeps no footprint, whatever the
  // layout holds there.
  auto add = [&](uint8_t* host, int64_t bytes, int64_t elemSize, bool sliced, int64_t stride,
                 int64_t begin, int64_t end, bool readOnly) -> VulkanBindingUse& {
    VulkanBindingUse& use = uses[count++];
    use = VulkanBindingUse{};
    use.host = host;
    use.bytes = bytes;
    // The floor of 1 keeps slice offsets and byte counts from collapsing to 0.
    use.elemSize = std::max<int64_t>(elemSize, 1);
    use.sliced = sliced;
    if (sliced) {
      use.stride = stride;
      use.begin = begin;
      use.end = end;
    }
    use.readOnly = readOnly;
    return use;
  };
  // Each loop is capped at kParLayoutSlots, so count never exceeds kVulkanDataUses.
  for (uint32_t a = 0; a < l.arrayCount && a < kParLayoutSlots; ++a) {
    uint8_t* host = nullptr;
    // The pointer is copied bytewise because the record offset need not be aligned. With a null
    // record, host stays null.
    if (record != nullptr) std::memcpy(&host, record + l.arrayPtrOffset[a], sizeof host);
    add(host, l.arrayBytes[a], l.arrayElemSize[a], l.arrayHasFootprint[a], l.arrayStride[a],
        l.arrayBegin[a], l.arrayEnd[a], l.arrayReadOnly[a]);
  }
  for (uint32_t g = 0; g < l.globalCount && g < kParLayoutSlots; ++g) {
    VulkanBindingUse& use =
        add(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(l.globalAddress[g])),
            l.globalBytes[g], l.globalElemSize[g], l.globalHasFootprint[g], l.globalStride[g],
            l.globalBegin[g], l.globalEnd[g], l.globalReadOnly[g]);
    use.global = true;
    use.writeOnly = l.globalWriteOnly[g];
  }
}

VulkanSlice tileSliceOf(const VulkanBindingUse& use, int64_t lo, int64_t hi) {
  VulkanSlice slice;
  // An unsliced or empty binding gets the all-zero slice, which callers skip or treat as empty.
  if (!use.sliced || use.bytes <= 0 || use.elemSize < 1) return slice;
  TileElements elements =
      tileElements({use.bytes, use.elemSize, use.stride, use.begin, use.end}, lo, hi);
  slice.from = elements.first;
  slice.to = elements.empty() ? elements.first : elements.end;
  slice.offset = elements.first * use.elemSize;  // within bytes: first <= count
  slice.bytes = elements.count() * use.elemSize;
  return slice;
}

int64_t sliceBytesAtMost(const VulkanBindingUse& use, int64_t items) {
  if (!use.sliced) return 0;
  // The footprint cannot exceed the binding's own length, and a negative length counts as 0.
  return std::min(footprintBytes(use, items), std::max<int64_t>(use.bytes, 0));
}

int64_t vulkanTileBytes(const ParLayout& layout, int64_t n) {
  std::array<VulkanBindingUse, kVulkanDataUses> uses;
  uint32_t count = 0;
  bindingUsesOf(nullptr, layout, uses, count);
  int64_t total = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (!uses[k].sliced) continue;
    // A binding that moves both ways counts its footprint twice.
    total = saturatingAdd(total, saturatingMul(uses[k].directions(), footprintBytes(uses[k], n)));
  }
  return total;
}

int64_t vulkanTileLength(const ParLayout& layout) {
  // The fixed end - begin part cancels out. Example: one two-way binding with stride 1, begin 0,
  // end 2 and elemSize 8 gives 48 - 32 = 16 bytes per item. With tileMegabytes() at 64, that
  // allows 4194304 items.
  int64_t perItem = vulkanTileBytes(layout, 1) - vulkanTileBytes(layout, 0);
  if (perItem <= 0) return 0;
  return tileMegabytes() * 1048576 / perItem;
}

bool rangeInside(int64_t offset, int64_t bytes, int64_t capacity) {
  int64_t end;
  // The end may equal capacity: offset 8 with 8 bytes fits a capacity of 16.
  return offset >= 0 && bytes >= 0 && !__builtin_add_overflow(offset, bytes, &end) &&
         end <= capacity;
}

bool copyInside(void* destination, int64_t destinationBytes, int64_t destinationOffset,
                const void* source, int64_t sourceBytes, int64_t sourceOffset, int64_t bytes) {
  // A null end is refused even for zero bytes, so a false result always means nothing was copied.
  if (destination == nullptr || source == nullptr ||
      !rangeInside(destinationOffset, bytes, destinationBytes) ||
      !rangeInside(sourceOffset, bytes, sourceBytes)) {
    return false;
  }
  // memmove keeps the copy correct even if the two ranges overlap.
  if (bytes > 0) {
    std::memmove(static_cast<uint8_t*>(destination) + destinationOffset,
                 static_cast<const uint8_t*>(source) + sourceOffset, static_cast<size_t>(bytes));
  }
  return true;
}

}  // namespace ot
