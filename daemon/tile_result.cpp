#include "daemon/tile_result.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "daemon/slice_reports.h"
#include "protocol/tile_messages.h"
#include "protocol/tile_records.h"
#include "protocol/tile_slice_range.h"
#include "runtime/base/content_hash.h"
#include "runtime/base/environment.h"

namespace ot {

namespace {

// The record's 8-byte hash follows the slice's bytes.
constexpr size_t kHashBytes = 8;

struct DescribedCopy {
  uint32_t index = 0;  // in the block description
  const ParRemoteChunk::Copy* copy = nullptr;
};

template <class Copies>
std::optional<DescribedCopy> copyAt(const Copies& copies, uint64_t address) {
  for (size_t i = 0; i < copies.size(); ++i) {
    if (reinterpret_cast<uint64_t>(copies[i].bytes.data()) == address) {
      return DescribedCopy{static_cast<uint32_t>(i), &copies[i]};
    }
  }
  return std::nullopt;
}

// The copy whose address array `a`'s slot in the record holds.
std::optional<DescribedCopy> arrayCopy(ParRemoteChunk& chunk, const ParLayout& layout, uint32_t a) {
  const int64_t slot = layout.arrayPtrOffset[a];
  if (slot < 0 || chunk.argsBytes() < 8 || slot > chunk.argsBytes() - 8) return std::nullopt;
  uint64_t address = 0;
  std::memcpy(&address, chunk.argsBase() + slot, sizeof address);
  return copyAt(chunk.arrays(), address);
}

class ResultSlices {
 public:
  ResultSlices(uint32_t sourceFnv, const ParTile& tile, SliceCache& cache, ResultHooks hooks)
      : sourceFnv_(sourceFnv), tile_(tile), cache_(cache), hooks_(hooks) {}

  // One record for a sliced, writable array (buffer false) or named buffer
  // over `described` (none: the layout names no copy, and the record is
  // empty).
  void append(bool buffer, SliceFootprint footprint,
              const std::optional<DescribedCopy>& described) {
    footprint.byteSize = described ? std::min<int64_t>(footprint.byteSize,
                                                       static_cast<int64_t>(described->copy->size))
                                   : 0;
    const SliceRange range = tileSliceRange(footprint, tile_.lo, tile_.hi);
    std::span<const uint8_t> bytes;
    if (range.byteLength() > 0) {
      bytes = {described->copy->bytes.data() + range.byteOffset(),
               static_cast<size_t>(range.byteLength())};
    }
    const uint64_t hash = bytes.empty() ? 0 : contentHash(bytes.data(), bytes.size());
    appendResultSliceRecord(slices_, range.first, range.end, bytes, hash);
    if (bytes.empty()) return;
    if (hooks_.corrupt && !buffer) slices_[slices_.size() - kHashBytes - 1] ^= 1;
    const SliceKey key =
        sliceCacheKey(sourceFnv_, buffer, described->index, range.byteOffset(), range.byteLength());
    cache_.putCachedSlice(key, hash, bytes);
    if (hooks_.report && !buffer) reportSliceWritten(key, hash);
  }

  const std::vector<uint8_t>& bytes() const { return slices_; }

 private:
  uint32_t sourceFnv_;
  const ParTile& tile_;
  SliceCache& cache_;
  ResultHooks hooks_;
  std::vector<uint8_t> slices_;
};

bool testCorruptionOn() {
  static const bool on = !environmentVariable("OTD_TEST_CORRUPT").empty();
  return on;
}

}  // namespace

ResultHooks resultHooks() { return {testCorruptionOn(), reportsSlices()}; }

std::vector<uint8_t> tileResultPayload(ParRemoteChunk& chunk, uint32_t sourceFnv, ParLayout& layout,
                                       const ParTile& tile, SliceCache& cache, ResultHooks hooks) {
  ResultSlices slices(sourceFnv, tile, cache, hooks);
  for (uint32_t a = 0; a < layout.arrayCount; ++a) {
    if (!layout.arrayHasFootprint[a] || layout.arrayReadOnly[a]) continue;
    slices.append(false, arrayFootprint(layout, a), arrayCopy(chunk, layout, a));
  }
  for (uint32_t g = 0; g < layout.globalCount; ++g) {
    if (!layout.globalHasFootprint[g] || layout.globalReadOnly[g]) continue;
    slices.append(true, globalFootprint(layout, g),
                  copyAt(chunk.buffers(), layout.globalAddress[g]));
  }

  std::optional<DoneParts> parts;
  if (layout.reductionCount > 0) {
    setLaunchGeometry(layout, tile.lo, tile.hi);
    parts = DoneParts{
        tile.partials ? std::span<const uint8_t>(*tile.partials) : std::span<const uint8_t>(),
        static_cast<uint64_t>(layout.partialSets)};
  }
  return doneResultPayload(tile.index, slices.bytes(), parts, static_cast<uint64_t>(tile.micros));
}

}  // namespace ot
