/*
 * Turns a footprint and a tile's item range into the element bounds from tileElements, and builds
 * footprints from a layout's per-array or per-global columns.
 */
#include "protocol/tile_slice_range.h"

namespace ot {

SliceRange tileSliceRange(const SliceFootprint& f, int64_t lo, int64_t hi) {
  SliceRange range;
  // A zero or negative element size or byte size yields the all-zero range, whose byteLength is 0.
  if (f.elementSize < 1 || f.byteSize < 1) return range;
  TileElements elements = tileElements(f, lo, hi);
  range.first = elements.first;
  range.end = elements.end;
  range.elementSize = f.elementSize;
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
