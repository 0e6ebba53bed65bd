/*
 * Decides whether a block's argument arrays and named buffers can go to a remote daemon, and works
 * out, per tile, which of their bytes go out and which come back. blockCannotTravel checks the
 * layout against the argument record before any address is read from it. arrayAddress then reads
 * an array's address from its 8-byte slot in the record. tileInputSlices and tileResultTargets
 * both walk argument arrays first, then named buffers, skipping any without a footprint, so their
 * entries keep one order.
 */
#include "remote/remote_slices.h"

#include <cstring>

#include "protocol/array_entries.h"
#include "protocol/block_description.h"
#include "protocol/tile_slice_range.h"
#include "runtime/frame/frame_format.h"

namespace ot {

namespace {

// A negative size fails here; the unsigned cast is reached only once bytes is non-negative.
bool sizeTravels(int64_t bytes) {
  return bytes >= 0 && static_cast<uint64_t>(bytes) < kDescribedSizeLimit;
}

InputSlice sliceOf(uint8_t kind, uint32_t index, const uint8_t* base, const SliceRange& range) {
  InputSlice slice;
  slice.key = {kind, index, range.byteOffset(), range.byteLength()};
  // An empty range leaves bytes null, so a base that may be null for an empty array is never
  // offset.
  if (slice.key.byteLength > 0) slice.bytes = base + slice.key.byteOffset;
  return slice;
}

}  // namespace

std::optional<std::string_view> blockCannotTravel(ParChunk& block, const ParLayout& l) {
  const int64_t recordBytes = block.argsBytes();
  if (l.argsSize < 0 || recordBytes < l.argsSize || !sizeTravels(l.argsSize)) {
    return "its argument record is not the layout's";
  }
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (l.arrayElemSize[a] < 1) return "an array's element size is 0";
    if (!sizeTravels(l.arrayBytes[a])) return "an array of 4 GiB or more";
    const int64_t slot = l.arrayPtrOffset[a];
    // The 8-byte slot must end inside the record: a 24-byte record admits slots 0 through 16.
    // Testing recordBytes < 8 first keeps recordBytes - 8 from going negative.
    if (slot < 0 || recordBytes < 8 || slot > recordBytes - 8) {
      return "an array's address lies outside the argument record";
    }
    // The slot is read only after the bounds check above passed.
    if (l.arrayBytes[a] > 0 && arrayAddress(block, l, a) == nullptr) return "an array has no address";
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (l.globalElemSize[g] < 1) return "a named buffer's element size is 0";
    if (!sizeTravels(l.globalBytes[g])) return "a named buffer of 4 GiB or more";
    if (l.globalBytes[g] > 0 && l.globalAddress[g] == 0) return "a named buffer has no address";
  }
  // DATA may carry every whole array and buffer at once, in one frame.
  uint64_t whole = kFieldHeaderBytes;
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    // Arrays with a footprint travel as tile slices instead, so only the unsliced ones add an
    // entry head plus their bytes to the single DATA frame.
    if (!l.arrayHasFootprint[a]) whole += kDataEntryHeadBytes + static_cast<uint64_t>(l.arrayBytes[a]);
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (!l.globalHasFootprint[g]) whole += kDataEntryHeadBytes + static_cast<uint64_t>(l.globalBytes[g]);
  }
  if (whole > kPayloadBytesMax) return "its whole arrays come to 4 GiB or more";
  // A tile's DONE brings back its sliced arrays and buffers only.
  if (!resultsAreAllSliced(l)) return "it writes an array whole, which no result brings back";
  return std::nullopt;
}

uint8_t* arrayAddress(ParChunk& block, const ParLayout& l, uint32_t a) {
  uint64_t address = 0;
  // memcpy reads the slot without assuming it is aligned.
  std::memcpy(&address, block.argsBase() + l.arrayPtrOffset[a], sizeof address);
  return reinterpret_cast<uint8_t*>(address);
}

InputSlices tileInputSlices(ParChunk& block, const ParLayout& l, int64_t lo, int64_t hi) {
  InputSlices slices;
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (!l.arrayHasFootprint[a]) continue;
    slices.at[slices.count++] = sliceOf(kSliceOfArray, a, arrayAddress(block, l, a),
                                        tileSliceRange(arrayFootprint(l, a), lo, hi));
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (!l.globalHasFootprint[g]) continue;
    SliceRange range = tileSliceRange(globalFootprint(l, g), lo, hi);
    // Every byte of it is written before it is read: nothing to send.
    if (l.globalWriteOnly[g] && l.globalStride[g] == 1) range.end = range.first;
    slices.at[slices.count++] =
        sliceOf(kSliceOfBuffer, g, reinterpret_cast<const uint8_t*>(l.globalAddress[g]), range);
  }
  return slices;
}

ResultTargets tileResultTargets(ParChunk& block, const ParLayout& l) {
  ResultTargets targets;
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    // Read-only arrays get no target, since a result carries written slices only.
    if (!l.arrayHasFootprint[a] || l.arrayReadOnly[a]) continue;
    targets.at[targets.count++] = {kSliceOfArray, a, arrayAddress(block, l, a),
                                   arrayFootprint(l, a)};
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (!l.globalHasFootprint[g] || l.globalReadOnly[g]) continue;
    targets.at[targets.count++] = {kSliceOfBuffer, g, reinterpret_cast<uint8_t*>(l.globalAddress[g]),
                                   globalFootprint(l, g)};
  }
  return targets;
}

}  // namespace ot
