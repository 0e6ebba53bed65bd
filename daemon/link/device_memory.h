// The daemon's device-memory figures: what a block or a tile needs on a GPU,
// and whether a worker has that much free, so that a block is declined and a
// tile refused rather than failing on the device. Called on connection
// threads; no state of its own (the test hooks are read at each call).
#pragma once

#include <cstdint>

#include "par/layout.h"
#include "par/worker.h"

namespace ot {

// The bytes of every array and named buffer that is not sliced, plus
// tiles x items x the element sizes of every sliced one. Stops at INT64_MAX
// instead of wrapping, so a huge TILE can never come out small or negative
// and fit; a negative count counts as 0.
int64_t deviceBytesNeeded(const ParLayout& layout, int64_t items, int64_t tiles);

// The sliced bytes of one tile of `items` items: deviceBytesNeeded(layout,
// items, 1) - deviceBytesNeeded(layout, 0, 0), without the saturated sum.
int64_t tileSlicedBytes(const ParLayout& layout, int64_t items);

// Whether `needed` bytes fit the worker's free device memory, which is
// handed back in `freeBytes`. In this order: OTD_VRAM_FREE_MB, when set,
// stands for the worker's figure (its digits in MB; 0 becomes 1 byte); free
// 0 means the worker cannot tell, and fits; OTD_VRAM_IGNORE set fits; else
// needed <= free.
bool deviceMemoryFits(ParWorker& worker, int64_t needed, int64_t& freeBytes);

}  // namespace ot
