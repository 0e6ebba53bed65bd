// Which elements of one sliced array or named buffer a tile of items
// [lo, hi) covers: the range both ends of the link compute the same way,
// the program for the input slices it sends, the daemon for the result
// slices it sends back. Pure functions; any thread.
//
// The elements are tileElements' (par/tile_slice.h): both ends clamped to
// the elements the array holds, taken in 128 bits, so no range from the
// wire wraps into the array.
#pragma once

#include <cstdint>

#include "par/layout.h"
#include "par/tile_slice.h"

namespace ot {

using SliceFootprint = TileFootprint;

struct SliceRange {
  int64_t first = 0;  // elements, 0 <= first <= count
  int64_t end = 0;    // elements, 0 <= end <= count; empty unless end > first
  int64_t elementSize = 0;

  int64_t byteOffset() const { return first * elementSize; }
  // Below the array's byte size, so within 32 bits for any described array.
  int64_t byteLength() const { return end > first ? (end - first) * elementSize : 0; }
};

SliceRange tileSliceRange(const SliceFootprint& footprint, int64_t lo, int64_t hi);

// The footprint of a layout's argument array `a` or named global `g`, with
// the byte size the layout gives it.
SliceFootprint arrayFootprint(const ParLayout& layout, uint32_t a);
SliceFootprint globalFootprint(const ParLayout& layout, uint32_t g);

}  // namespace ot
