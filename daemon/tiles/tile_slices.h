// The input slices of a TILE, read into the block's copies: each record
// either carries its bytes (present), which then also enter the slice
// cache, or names bytes the daemon holds (held), which are taken from the
// cache. Runs on the connection's thread; the cache takes its own lock.
//
// Every record is checked against the field and the block before it is
// written, and a present one's bytes against their hash as they are written
// (bytes that fail it stay in the block's copy, which ends with the
// connection, and never reach the cache): a record that runs past SLICES, a
// negative length, a blob of another length, a range outside the array or
// buffer, or bytes that do not match their hash refuses the tile, and the
// connection closes with
// "otd: a tile's slices do not fit its block; closing". A held slice the
// cache no longer has (or has under another hash) is no failure: the tile
// is answered with MISS, and the program sends it again in full.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "daemon/blocks/remote_chunk.h"
#include "daemon/stores/slice_cache.h"
#include "daemon/stores/slice_store_queue.h"
#include "protocol/decoded.h"

namespace ot {

// A block's cache figures, reported when it finishes: slices and whole
// arrays taken from the cache, their bytes, and the bytes that came over the
// link. Set to 0 at PREPARE; PREPARE, DATA and every TILE add to them.
struct BlockCacheCounters {
  int64_t cacheSlices = 0;
  int64_t cacheBytes = 0;
  int64_t receivedBytes = 0;
};

struct TileSlices {
  bool miss = false;  // a held slice was not in the cache: answer MISS
};

// Reads a TILE's SLICES (none: the field was absent, which refuses the tile
// too): one record for every sliced argument array of the chunk, then one
// for every sliced named buffer, in description order; bytes after the last
// record are not looked at. `sourceFnv` is the block's (fnv1a32 of its
// source text, computed once per block). With OT_PAR_REPORT "2" every held
// slice missed and every slice received logs an "otd: cache: " line.
// Records read before a refusal stay applied; the connection then ends.
// With `later`, the cache stores of present slices are appended to it for
// the caller to make (their bytes lie in `slices`), not made here.
Decoded<TileSlices> readTileSlices(ParRemoteChunk& chunk, uint32_t sourceFnv,
                                   std::optional<std::span<const uint8_t>> slices,
                                   BlockCacheCounters& counters, SliceCache& cache = sliceCache(),
                                   std::vector<SliceStoreQueue::Store>* later = nullptr);

// Why readTileSlices refuses a tile.
inline constexpr std::string_view kWhyNoSlices = "the tile has no SLICES field";
inline constexpr std::string_view kWhySliceTruncated = "a slice record runs past SLICES";
inline constexpr std::string_view kWhySliceNegative = "a slice of negative length";
inline constexpr std::string_view kWhySliceBlobLength =
    "a present slice carries another number of bytes than its record says";
inline constexpr std::string_view kWhySliceHash = "a present slice's bytes do not match its hash";
inline constexpr std::string_view kWhySliceOutside = "a slice lies outside its array or buffer";

}  // namespace ot
