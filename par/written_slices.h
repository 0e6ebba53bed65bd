// Which tiles of one block may not be in flight on one worker together: a
// tile's slice of an array or named global that the block writes (and
// slices) sharing an element with another's. Its copy in would carry the
// program's bytes of that element from before the other tile wrote it, and
// its result would bring them back over the other's. The local rings and
// the remote worker hold such a tile back until the other is collected.
// Pure functions; any thread.
#pragma once

#include "par/layout.h"
#include "par/worker.h"

namespace ot {

// The two tiles' slices of some written, sliced array or named global
// share an element. A named global the block only writes, one element per
// item, is never sent, so it counts for neither.
bool writtenSlicesOverlap(const ParLayout& layout, const ParTile& a, const ParTile& b);

// Neighbouring tiles of the block can share such an element: some written,
// sliced binding's items reach past their step (end - begin > stride).
bool writtenSlicesReachNeighbours(const ParLayout& layout);

}  // namespace ot
