#include "par/written_slices.h"

#include "par/tile_slice.h"

namespace ot {

namespace {

// Calls visit with the footprint of each written, sliced binding that is
// sent, until it answers true; whether one did.
template <class Visit>
bool anyWrittenFootprint(const ParLayout& l, Visit visit) {
  for (uint32_t a = 0; a < l.arrayCount && a < kParLayoutSlots; ++a) {
    if (l.arrayReadOnly[a] || !l.arrayHasFootprint[a]) continue;
    if (visit(TileFootprint{l.arrayBytes[a], l.arrayElemSize[a], l.arrayStride[a], l.arrayBegin[a],
                            l.arrayEnd[a]})) {
      return true;
    }
  }
  for (uint32_t g = 0; g < l.globalCount && g < kParLayoutSlots; ++g) {
    if (l.globalReadOnly[g] || !l.globalHasFootprint[g]) continue;
    if (l.globalWriteOnly[g] && l.globalStride[g] == 1) continue;
    if (visit(TileFootprint{l.globalBytes[g], l.globalElemSize[g], l.globalStride[g],
                            l.globalBegin[g], l.globalEnd[g]})) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool writtenSlicesOverlap(const ParLayout& layout, const ParTile& a, const ParTile& b) {
  return anyWrittenFootprint(layout, [&](const TileFootprint& f) {
    return tileElementsOverlap(tileElements(f, a.lo, a.hi), tileElements(f, b.lo, b.hi));
  });
}

bool writtenSlicesReachNeighbours(const ParLayout& layout) {
  __extension__ typedef __int128 Int128;  // footprints come from headers: no sum may wrap
  return anyWrittenFootprint(layout, [](const TileFootprint& f) {
    return Int128{f.end} - Int128{f.begin} > Int128{f.stride};
  });
}

}  // namespace ot
