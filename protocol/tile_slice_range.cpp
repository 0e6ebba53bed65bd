#include "protocol/tile_slice_range.h"

namespace ot {

namespace {

__extension__ typedef __int128 Int128;  // holds a 64-bit stride times a 64-bit item

int64_t clampedTo(Int128 value, int64_t count) {
  if (value < 0) return 0;
  return value > count ? count : static_cast<int64_t>(value);
}

}  // namespace

SliceRange tileSliceRange(const SliceFootprint& f, int64_t lo, int64_t hi) {
  SliceRange range;
  if (f.elementSize < 1 || f.byteSize < 1) return range;
  range.elementSize = f.elementSize;
  const int64_t count = f.byteSize / f.elementSize;
  range.first = clampedTo(Int128{f.begin} + Int128{f.stride} * lo, count);
  range.end = clampedTo(Int128{f.end} + Int128{f.stride} * (Int128{hi} - 1), count);
  return range;
}

SliceFootprint arrayFootprint(const ParLayout& l, uint32_t a) {
  return {l.arrayBytes[a], l.arrayElemSize[a], l.arrayStride[a], l.arrayBegin[a], l.arrayEnd[a]};
}

SliceFootprint globalFootprint(const ParLayout& l, uint32_t g) {
  return {l.globalBytes[g], l.globalElemSize[g], l.globalStride[g], l.globalBegin[g],
          l.globalEnd[g]};
}

}  // namespace ot
