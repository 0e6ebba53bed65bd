#include "par/tile_slice.h"

namespace ot {

namespace {

__extension__ typedef __int128 Int128;  // holds a 64-bit stride times a 64-bit item

int64_t clampedTo(Int128 value, int64_t count) {
  if (value < 0) return 0;
  return value > count ? count : static_cast<int64_t>(value);
}

}  // namespace

TileElements tileElements(const TileFootprint& f, int64_t lo, int64_t hi) {
  TileElements elements;
  if (f.elementSize < 1 || f.byteSize < 1) return elements;
  const int64_t count = f.byteSize / f.elementSize;
  elements.first = clampedTo(Int128{f.begin} + Int128{f.stride} * lo, count);
  elements.end = clampedTo(Int128{f.end} + Int128{f.stride} * (Int128{hi} - 1), count);
  return elements;
}

bool tileElementsOverlap(const TileElements& a, const TileElements& b) {
  return !a.empty() && !b.empty() && a.first < b.end && b.first < a.end;
}

}  // namespace ot
