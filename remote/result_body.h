// A DONE result body checked against the tile it answers before any of it
// reaches the program's memory: each result record must lie inside SLICES
// and inside its array or named buffer, with exactly its range's bytes, and
// be the tile's own range of that array (tile_slice_range.h), and
// the reduction partials must lie inside PARTS, no more sets than the
// tile's items can make. A daemon's numbers choose where bytes are written,
// so nothing of a body that fails one check is used. Pure functions of the
// payload and the layout; the worker's driving thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "par/layout.h"
#include "protocol/decoded.h"
#include "protocol/tile_messages.h"
#include "remote/remote_slices.h"

namespace ot {

struct ResultSlice {
  HeldSliceKey key;           // kind, index, first element's byte offset, byte length
  uint8_t* target = nullptr;  // where the bytes belong in the program's memory
  std::span<const uint8_t> bytes;  // a view into the payload
  uint64_t hash = 0;               // the daemon's content hash of them
};

struct CheckedResult {
  // The non-empty records, in slice order; an empty one (first = end, as a
  // daemon sends for a range wholly outside its array) carries nothing.
  std::array<ResultSlice, kTileSlicesMax> slices{};
  uint32_t sliceCount = 0;
  // Reduction r's partials: partSets entries of its stride, inside PARTS.
  std::array<std::span<const uint8_t>, kParLayoutSlots> parts{};
  int64_t partSets = 0;
  int64_t kernelMicros = 0;  // KERNELUS, at most the largest signed value
};

// The most partial sets a launch over `items` items makes, whatever the
// worker's thread cap: one per thread at most, one per group of 256 with
// device reduction, one with the device's last fold.
int64_t partialSetsAtMost(const ParLayout& layout, int64_t items);

// The body of a DONE that is neither REFUSED nor MISS, for the tile of items
// [lo, hi) of the block whose result records go to `targets`
// (tileResultTargets).
Decoded<CheckedResult> checkResultBody(const Done& done, const ResultTargets& targets,
                                       const ParLayout& layout, int64_t lo, int64_t hi);

// The longest DONE frame a tile of [lo, hi) can need: its records at their
// ranges' sizes, its partials at the most sets, the fields, some slack.
uint32_t resultFrameMax(const ParLayout& layout, int64_t lo, int64_t hi);

inline constexpr std::string_view kWhyNoResultRecords = "no result records";
inline constexpr std::string_view kWhyRecordPastSlices = "a result record runs past SLICES";
inline constexpr std::string_view kWhyRecordOutsideArray = "a result record lies outside its array";
inline constexpr std::string_view kWhyRecordBytes = "a result record's bytes are not its range's";
inline constexpr std::string_view kWhyRecordNotTheTiles = "a result record is not its tile's range";
inline constexpr std::string_view kWhyTooManyPartSets = "more partial sets than the tile makes";
inline constexpr std::string_view kWhyShortParts = "PARTS is shorter than its partial sets";

}  // namespace ot
