// Which elements of one sliced array or named global a tile of items
// [lo, hi) covers, the one computation every worker and both ends of a
// remote link share. Item i covers elements [stride * i + begin,
// stride * i + end), so a tile covers [begin + stride * lo,
// end + stride * (hi - 1)), each end clamped to the elements the binding
// holds (its byte size / element size). Footprints come from headers a
// program sends: the sums are taken in 128 bits, so none wraps into the
// array. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace ot {

struct TileFootprint {
  int64_t byteSize = 0;
  int64_t elementSize = 0;  // a binding of element size below 1 holds no elements
  int64_t stride = 0;
  int64_t begin = 0;
  int64_t end = 0;
};

// Elements [first, end) of the binding, both within [0, count]; the two
// ends may cross, which the callers take as an empty slice.
struct TileElements {
  int64_t first = 0;
  int64_t end = 0;

  bool empty() const { return end <= first; }
  int64_t count() const { return empty() ? 0 : end - first; }
};

TileElements tileElements(const TileFootprint& footprint, int64_t lo, int64_t hi);

// Two slices share an element; an empty one shares none.
bool tileElementsOverlap(const TileElements& a, const TileElements& b);

}  // namespace ot
