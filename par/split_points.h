// Split points: where a range of items is cut into parts, so that the CPU
// runs, their fallback threads and the CPU worker's lanes all cut alike.
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>

namespace ot {

// Boundary j (0 <= j <= parts) of `items` items from `lo` cut into `parts`
// parts: lo + items * j / parts, the product taken without overflow. With a
// pairs parity of 0 or more, an inner boundary whose parity differs from it
// moves up by one, so the item pair (2k + parity, 2k + parity + 1) is never
// split; the outer boundaries never move. Needs items >= 0 and parts >= 1;
// with items >= parts no boundary passes lo + items.
int64_t splitPoint(int64_t lo, int64_t items, int64_t j, int64_t parts, int parity);

}  // namespace ot
