#include "daemon/tiles/tile_result.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "daemon/tiles/slice_reports.h"
#include "protocol/tile_messages.h"
#include "protocol/tile_records.h"
#include "protocol/tile_slice_range.h"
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

// The records of a result: planned first, so that the payload is made once
// at its full size, then written into it.
class ResultSlices {
 public:
  ResultSlices(uint32_t sourceFnv, const ParTile& tile, SliceCache& cache, ResultHooks hooks,
               const ResultStoredElsewhere& storedElsewhere)
      : sourceFnv_(sourceFnv), tile_(tile), cache_(cache), hooks_(hooks),
        storedElsewhere_(storedElsewhere) {}

  // One record for a sliced, writable array (buffer false) or named buffer
  // over `described` (none: the layout names no copy, and the record is
  // empty).
  void plan(bool buffer, SliceFootprint footprint, const std::optional<DescribedCopy>& described) {
    footprint.byteSize = described ? std::min<int64_t>(footprint.byteSize,
                                                       static_cast<int64_t>(described->copy->size))
                                   : 0;
    Planned planned{buffer, tileSliceRange(footprint, tile_.lo, tile_.hi), {}, 0};
    if (!buffer) reshape(planned.range, footprint);
    if (planned.range.byteLength() > 0) {
      planned.bytes = {described->copy->bytes.data() + planned.range.byteOffset(),
                       static_cast<size_t>(planned.range.byteLength())};
      planned.index = described->index;
    }
    recordBytes_ += resultSliceRecordBytes(planned.bytes.size());
    planned_.push_back(planned);
  }

  size_t recordBytes() const { return recordBytes_; }

  // The test hook's range in place of the tile's, inside the copy.
  void reshape(SliceRange& range, const SliceFootprint& footprint) const {
    const int64_t count = footprint.elementSize > 0 ? footprint.byteSize / footprint.elementSize : 0;
    switch (hooks_.records) {
      case RecordRange::Tiles:
        break;
      case RecordRange::Empty:
        range.end = range.first;
        break;
      case RecordRange::Shifted:  // on, or back at the array's end
        if (range.end < count) {
          ++range.first;
          ++range.end;
        } else if (range.first > 0 && range.end > range.first) {
          --range.first;
          --range.end;
        }
        break;
      case RecordRange::Short:
        range.end = range.first + (range.end - range.first) / 2;
        break;
    }
  }

  // Appends every planned record to the payload, and keeps each slice in the
  // cache.
  void write(std::vector<uint8_t>& data) const {
    for (const Planned& p : planned_) {
      const uint64_t hash = appendHashedResultSliceRecord(data, p.range.first, p.range.end, p.bytes);
      if (p.bytes.empty()) continue;
      // The cache keeps the bytes the hash was taken of, as the record
      // carries them (the array could change under a tile still running).
      const std::span<const uint8_t> sent(data.data() + data.size() - kHashBytes - p.bytes.size(),
                                          p.bytes.size());
      const SliceKey key = sliceCacheKey(sourceFnv_, p.buffer, p.index, p.range.byteOffset(),
                                         p.range.byteLength());
      if (!storedElsewhere_ || !storedElsewhere_(key, hash)) cache_.putCachedSlice(key, hash, sent);
      if (hooks_.corrupt) data[data.size() - kHashBytes - 1] ^= 1;
      if (hooks_.report && !p.buffer) reportSliceWritten(key, hash);
    }
  }

 private:
  struct Planned {
    bool buffer = false;
    SliceRange range;
    std::span<const uint8_t> bytes;
    uint32_t index = 0;  // of the copy in the block description
  };

  uint32_t sourceFnv_;
  const ParTile& tile_;
  SliceCache& cache_;
  ResultHooks hooks_;
  const ResultStoredElsewhere& storedElsewhere_;
  std::vector<Planned> planned_;
  size_t recordBytes_ = 0;
};

// Flips bit 6 of the last byte of each reduction's first partial (where
// the partials hold it): of a little-endian float or double the top bit of
// its exponent, so that even a zero becomes 2 and no fold can absorb the
// change; of an integer a change of a quarter of its range.
void corruptFirstPartials(const ParLayout& layout, std::vector<uint8_t>& partials) {
  uint64_t start = 0;
  for (uint32_t r = 0; r < layout.reductionCount && r < kParLayoutSlots; ++r) {
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(layout.reductionSize[r], 0));
    if (size > 0 && start + size <= partials.size()) partials[start + size - 1] ^= 0x40;
    start += static_cast<uint64_t>(std::max<int64_t>(layout.partialSets, 0)) *
             static_cast<uint64_t>(std::max<int64_t>(layout.reductionStride[r], 0));
  }
}

bool testCorruptionOn() {
  static const bool on = !environmentVariable("OTD_TEST_CORRUPT").empty();
  return on;
}

RecordRange testRecordRange() {
  static const RecordRange range = [] {
    const std::string text = environmentVariable("OTD_TEST_RECORDS");
    if (text == "empty") return RecordRange::Empty;
    if (text == "shifted") return RecordRange::Shifted;
    if (text == "short") return RecordRange::Short;
    return RecordRange::Tiles;
  }();
  return range;
}

}  // namespace

ResultHooks resultHooks() { return {testCorruptionOn(), reportsSlices(), testRecordRange()}; }

std::vector<uint8_t> tileResultPayload(ParRemoteChunk& chunk, uint32_t sourceFnv, ParLayout& layout,
                                       const ParTile& tile, SliceCache& cache, ResultHooks hooks,
                                       std::vector<uint8_t> into,
                                       const ResultStoredElsewhere& storedElsewhere) {
  ResultSlices slices(sourceFnv, tile, cache, hooks, storedElsewhere);
  for (uint32_t a = 0; a < layout.arrayCount; ++a) {
    if (!layout.arrayHasFootprint[a] || layout.arrayReadOnly[a]) continue;
    slices.plan(false, arrayFootprint(layout, a), arrayCopy(chunk, layout, a));
  }
  for (uint32_t g = 0; g < layout.globalCount; ++g) {
    if (!layout.globalHasFootprint[g] || layout.globalReadOnly[g]) continue;
    slices.plan(true, globalFootprint(layout, g), copyAt(chunk.buffers(), layout.globalAddress[g]));
  }

  std::optional<DoneParts> parts;
  std::vector<uint8_t> corrupted;
  if (layout.reductionCount > 0) {
    setLaunchGeometry(layout, tile.lo, tile.hi);
    parts = DoneParts{
        tile.partials ? std::span<const uint8_t>(*tile.partials) : std::span<const uint8_t>(),
        static_cast<uint64_t>(layout.partialSets)};
    if (hooks.corrupt) {
      corrupted.assign(parts->parts.begin(), parts->parts.end());
      corruptFirstPartials(layout, corrupted);
      parts->parts = corrupted;
    }
  }
  std::vector<uint8_t> payload =
      beginDoneResult(tile.index, slices.recordBytes(), parts ? parts->parts.size() : 0,
                      std::move(into));
  slices.write(payload);
  finishDoneResult(payload, parts, static_cast<uint64_t>(tile.micros));
  return payload;
}

}  // namespace ot
