#include "daemon/tiles/tile_slices.h"

#include "daemon/tiles/slice_reports.h"
#include "protocol/byte_cursor.h"
#include "protocol/tile_records.h"

namespace ot {

namespace {

struct SliceReader {
  ParRemoteChunk& chunk;
  uint32_t sourceFnv;
  SliceCache& cache;
  BlockCacheCounters& counters;
  std::vector<SliceStoreQueue::Store>* later;  // the stores, when not made here
  bool report;
  bool miss = false;

  // The record for array or buffer `index`; "" when it was applied (or
  // missed), else why the tile is refused.
  std::string_view read(ByteCursor& slices, bool buffer, uint32_t index) {
    std::optional<SliceRecord> record = readSliceRecord(slices);
    if (!record) return kWhySliceTruncated;
    const auto offset = static_cast<int64_t>(record->offset);
    const auto length = static_cast<int64_t>(record->length);
    if (length < 0) return kWhySliceNegative;
    if (!record->present) return held(buffer, index, offset, length, record->hash);

    if (record->bytes.size() != record->length) return kWhySliceBlobLength;
    // A peer's hash names bytes in the cache for every program that shares
    // the key, so it is checked before the bytes are kept or the tile runs.
    // It is taken of the bytes received, the ones the cache keeps, as they
    // are copied into the block (where a tile in flight may be writing):
    // bytes that fail it end the connection, and this block's copy with it.
    const std::optional<uint64_t> hash =
        writeChunkBytesHashing(chunk, buffer, index, offset, record->bytes);
    if (!hash) return kWhySliceOutside;
    if (length != 0 && *hash != record->hash) return kWhySliceHash;
    if (length != 0) {
      const SliceKey key = sliceCacheKey(sourceFnv, buffer, index, offset, length);
      if (later != nullptr) {
        later->push_back({key, record->hash, record->bytes});
      } else {
        cache.putCachedSlice(key, record->hash, record->bytes);
      }
      if (report) reportSliceReceived(key, record->hash);
    }
    counters.receivedBytes += length;
    return {};
  }

  std::string_view held(bool buffer, uint32_t index, int64_t offset, int64_t length,
                        uint64_t hash) {
    if (length == 0) return {};
    const SliceKey key = sliceCacheKey(sourceFnv, buffer, index, offset, length);
    SliceBytes bytes = cache.getCachedSlice(key, hash);
    if (bytes && bytes->size() == static_cast<uint64_t>(length)) {
      if (!writeChunkBytes(chunk, buffer, index, offset, *bytes)) return kWhySliceOutside;
      counters.cacheSlices += 1;
      counters.cacheBytes += length;
      return {};
    }
    if (report) reportSliceMissed(key, hash, cache.cachedSliceHash(key));
    miss = true;
    return {};
  }
};

}  // namespace

Decoded<TileSlices> readTileSlices(ParRemoteChunk& chunk, uint32_t sourceFnv,
                                   std::optional<std::span<const uint8_t>> slices,
                                   BlockCacheCounters& counters, SliceCache& cache,
                                   std::vector<SliceStoreQueue::Store>* later) {
  using Result = Decoded<TileSlices>;
  if (!slices) return Result::refused(kWhyNoSlices);
  SliceReader reader{chunk, sourceFnv, cache, counters, later, reportsSlices()};
  ByteCursor cursor(*slices);
  for (size_t i = 0; i < chunk.arrays().size(); ++i) {
    if (!chunk.arrays()[i].sliced) continue;
    std::string_view why = reader.read(cursor, false, static_cast<uint32_t>(i));
    if (!why.empty()) return Result::refused(why);
  }
  for (size_t i = 0; i < chunk.buffers().size(); ++i) {
    if (!chunk.buffers()[i].sliced) continue;
    std::string_view why = reader.read(cursor, true, static_cast<uint32_t>(i));
    if (!why.empty()) return Result::refused(why);
  }
  return TileSlices{reader.miss};
}

}  // namespace ot
