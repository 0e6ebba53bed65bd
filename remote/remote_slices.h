// A block's arrays as the remote worker moves them: which bytes of which
// argument array or named buffer a tile sends (its input slices) and gets
// back (its result slices), worked out the same way for hashing, sending and
// costing, and the test that a block can travel at all. Pure functions of
// the block's record and layout, on the worker's driving thread.
//
// A tile's slices come in one order everywhere: every sliced argument array
// in layout order (kind 0), then every sliced named buffer (kind 1).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "par/chunk.h"
#include "par/layout.h"
#include "protocol/tile_slice_range.h"
#include "remote/held_slices.h"

namespace ot {

inline constexpr uint32_t kTileSlicesMax = 2 * kParLayoutSlots;

inline constexpr uint8_t kSliceOfArray = 0;
inline constexpr uint8_t kSliceOfBuffer = 1;

// The reason a block cannot go to a daemon, or none: an element size below
// 1, an array or named buffer of 2^32 - 16 bytes or more (its length would
// not fit the protocol's 32 bits), whole arrays too large together for one
// DATA frame, a record shorter than the layout's, an address slot outside
// it, an array the record gives no address for, or an array or named
// buffer written whole (not sliced, not read-only: results are not all
// sliced), whose bytes no tile's result would bring back.
std::optional<std::string_view> blockCannotTravel(ParChunk& block, const ParLayout& layout);

// The address argument array `a` has in the block's record. The caller has
// checked the block with blockCannotTravel.
uint8_t* arrayAddress(ParChunk& block, const ParLayout& layout, uint32_t a);

struct InputSlice {
  HeldSliceKey key;                // kind, index, byte offset and byte length
  const uint8_t* bytes = nullptr;  // the slice's first byte; null when it is empty
};

struct InputSlices {
  std::array<InputSlice, kTileSlicesMax> at{};
  uint32_t count = 0;
};

// The input slices of a tile of items [lo, hi): per sliced array or buffer,
// its footprint over the tile clamped to its elements; a write-only named
// buffer with step 1 sends nothing (its slice is empty).
InputSlices tileInputSlices(ParChunk& block, const ParLayout& layout, int64_t lo, int64_t hi);

// Where a tile's result records go: one per sliced array and named buffer
// that is not read-only, in slice order.
struct ResultTarget {
  uint8_t kind = kSliceOfArray;
  uint32_t index = 0;
  uint8_t* base = nullptr;   // its first byte in the program's memory
  SliceFootprint footprint;  // which of its elements a tile writes
};

struct ResultTargets {
  std::array<ResultTarget, kTileSlicesMax> at{};
  uint32_t count = 0;
};

ResultTargets tileResultTargets(ParChunk& block, const ParLayout& layout);

}  // namespace ot
