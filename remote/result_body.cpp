#include "remote/result_body.h"

#include <algorithm>

#include "protocol/byte_cursor.h"
#include "protocol/tile_records.h"
#include "protocol/tile_slice_range.h"
#include "runtime/base/saturating.h"
#include "runtime/frame/frame_format.h"

namespace ot {

namespace {

using Result = Decoded<CheckedResult>;

// Fields around the records (INDEX, SLICES, PARTS, NBACK, KERNELUS) and room
// for fields a later daemon may add.
constexpr int64_t kResultFrameSlack = 64 * 1024;

int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Each record's first element, end element and bytes must agree with its
// array, and a record with bytes must be exactly the tile's range of it, as
// the daemon works it out: one that is empty, shifted or short would leave
// the tile's elements unwritten, or write another tile's. An empty record
// is fine where the tile's range is empty, and carries nothing.
std::optional<std::string_view> takeRecord(ByteCursor& cursor, const ResultTarget& target,
                                           int64_t lo, int64_t hi, CheckedResult& result) {
  std::optional<ResultSliceRecord> record = readResultSliceRecord(cursor);
  if (!record) return kWhyRecordPastSlices;
  const int64_t elementSize = target.footprint.elementSize;
  const int64_t elements = target.footprint.byteSize / elementSize;
  if (record->first < 0 || record->first > record->end || record->end > elements) {
    return kWhyRecordOutsideArray;
  }
  // Both below 2^32 elements of at least one byte inside an array under
  // 4 GiB: the product stays far inside 64 bits.
  const int64_t length = (record->end - record->first) * elementSize;
  if (static_cast<uint64_t>(length) != record->bytes.size()) return kWhyRecordBytes;
  const SliceRange range = tileSliceRange(target.footprint, lo, hi);
  if (length != range.byteLength() || (length > 0 && record->first != range.first)) {
    return kWhyRecordNotTheTiles;
  }
  if (length == 0) return std::nullopt;
  const int64_t offset = record->first * elementSize;
  result.slices[result.sliceCount++] = {{target.kind, target.index, offset, length},
                                        target.base + offset, record->bytes, record->hash};
  return std::nullopt;
}

}  // namespace

int64_t partialSetsAtMost(const ParLayout& l, int64_t items) {
  if (l.reductionCount == 0 || items <= 0) return 0;
  if (l.devlast) return 1;
  return l.devred ? ceilDiv(items, 256) : items;
}

Decoded<CheckedResult> checkResultBody(const Done& done, const ResultTargets& targets,
                                       const ParLayout& l, int64_t lo, int64_t hi) {
  const int64_t tileItems = hi - lo;
  CheckedResult result;
  if (targets.count > 0 && !done.slices) return Result::refused(kWhyNoResultRecords);
  ByteCursor slices(done.slices.value_or(std::span<const uint8_t>()));
  for (uint32_t t = 0; t < targets.count; ++t) {
    if (std::optional<std::string_view> why = takeRecord(slices, targets.at[t], lo, hi, result)) {
      return Result::refused(*why);
    }
  }

  if (l.reductionCount > 0) {
    if (done.partSets > static_cast<uint64_t>(partialSetsAtMost(l, tileItems))) {
      return Result::refused(kWhyTooManyPartSets);
    }
    result.partSets = static_cast<int64_t>(done.partSets);
    const std::span<const uint8_t> parts = done.parts.value_or(std::span<const uint8_t>());
    uint64_t at = 0;
    for (uint32_t r = 0; r < l.reductionCount; ++r) {
      int64_t length = 0;
      if (l.reductionStride[r] < 0 ||
          __builtin_mul_overflow(result.partSets, l.reductionStride[r], &length) ||
          static_cast<uint64_t>(length) > parts.size() - at) {
        return Result::refused(kWhyShortParts);
      }
      result.parts[r] = parts.subspan(at, static_cast<size_t>(length));
      at += static_cast<uint64_t>(length);
    }
  }
  result.kernelMicros = static_cast<int64_t>(std::min<uint64_t>(done.kernelMicros, INT64_MAX));
  return result;
}

uint32_t resultFrameMax(const ParLayout& l, int64_t lo, int64_t hi) {
  int64_t bytes = kResultFrameSlack;
  auto addRecord = [&](const SliceFootprint& footprint) {
    const SliceRange range = tileSliceRange(footprint, lo, hi);
    bytes = saturatingAdd(bytes, saturatingAdd(kResultSliceRecordFixedBytes, range.byteLength()));
  };
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (l.arrayHasFootprint[a] && !l.arrayReadOnly[a]) addRecord(arrayFootprint(l, a));
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (l.globalHasFootprint[g] && !l.globalReadOnly[g]) addRecord(globalFootprint(l, g));
  }
  const int64_t sets = partialSetsAtMost(l, saturatingAdd(hi, -lo));
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    bytes = saturatingAdd(bytes, saturatingMul(sets, std::max<int64_t>(l.reductionStride[r], 0)));
  }
  return static_cast<uint32_t>(std::min<int64_t>(bytes, kPayloadBytesMax));
}

}  // namespace ot
