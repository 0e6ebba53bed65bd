// A tile's TILE payload built from its input slices: a slice goes held (25
// bytes, no data) when the daemon holds that content under its key and the
// tile is not being sent again after a MISS, else present with its bytes,
// which the daemon holds from then on. Updates the HeldSlices and counts
// given; the remote worker's driving thread (and its benchmark).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "par/worker.h"
#include "remote/held_slices.h"
#include "remote/remote_slices.h"

namespace ot {

// What a block's tiles moved and did not move.
struct TileSendCounts {
  int64_t bytesNotSent = 0;  // of held slices (and, in a block's count, whole arrays)
  int64_t slicesHeld = 0;
  int64_t slicesSent = 0;  // non-empty slices sent present
};

// `tile`'s slice hashes must be those of `slices` (computed once per tile).
// None when the records do not fit one frame. onHeld, when given, sees
// each slice that goes held.
std::optional<std::vector<uint8_t>> buildTilePayload(
    const ParTile& tile, const InputSlices& slices, bool resending, HeldSlices& held,
    TileSendCounts& counts,
    const std::function<void(const HeldSliceKey&, uint64_t)>& onHeld = nullptr);

}  // namespace ot
