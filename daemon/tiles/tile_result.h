// The result body of a finished tile, the payload of its DONE on the results
// link: the tile's written slices of every sliced, writable array and named
// buffer (each also kept in the slice cache, so a program that feeds one
// block's output into the next need not send it back), its reduction
// partials when the layout has reductions, and its device time. Runs on the
// connection's thread; the cache takes its own lock.
//
// A slice is read only inside the copy that the chunk made for its array or
// buffer: the layout's address names the copy, and the range is clamped to
// the copy as well as to the layout's size.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "daemon/blocks/remote_chunk.h"
#include "daemon/stores/slice_cache.h"
#include "par/layout.h"
#include "par/worker.h"

namespace ot {

// Which range an array slice's record covers: the tile's, or, for tests of a
// program's checks, none of it, the range one element on, or its first half.
enum class RecordRange : uint8_t { Tiles, Empty, Shifted, Short };

struct ResultHooks {
  // Flip bit 0 of the last byte of every non-empty slice, of an array or a
  // named buffer, on the wire (the hash and the cached copy keep the true
  // bytes), and bit 6 of the last byte of each reduction's first partial, so
  // that tests see a program catch a wrong result of any kind.
  bool corrupt = false;
  // The "otd: cache: <key> written at <hash>" line per array slice.
  bool report = false;
  RecordRange records = RecordRange::Tiles;  // never for named buffers
};

// corrupt: OTD_TEST_CORRUPT non-empty, read once per process; records:
// OTD_TEST_RECORDS "empty", "shifted" or "short", read once per process;
// report: OT_PAR_REPORT "2" now.
ResultHooks resultHooks();

// Asked before a result slice is stored (its key and hash): whether those
// bytes are on their way into the cache already, so that they need not be
// stored again (slice_store_queue.h: storesToo).
using ResultStoredElsewhere = std::function<bool(const SliceKey&, uint64_t)>;

// INDEX, SLICES, then PARTS and NBACK when the layout has reductions (after
// setting the layout's launch geometry to the tile's range, whose partial
// set count NBACK is), then KERNELUS. `sourceFnv` is the block's. Written
// into `into` (a body kept from an earlier tile, emptied first).
std::vector<uint8_t> tileResultPayload(ParRemoteChunk& chunk, uint32_t sourceFnv, ParLayout& layout,
                                       const ParTile& tile, SliceCache& cache = sliceCache(),
                                       ResultHooks hooks = resultHooks(),
                                       std::vector<uint8_t> into = {},
                                       const ResultStoredElsewhere& storedElsewhere = {});

}  // namespace ot
