// The BLOCK field of HOLDS and PREPARE: what a block is, written by the
// program's remote worker and parsed by the daemon, which rebuilds the block
// from it. Pure functions; any thread. Items back to back, little-endian; a
// blob is a 32-bit length and that many bytes:
//
//   name (blob) | source (blob; length 0 when not sent) | record size R (4)
//   | record (R bytes, only with the record switch)
//   | array count (4), per array: pointer offset (4) | id (8) | size (8)
//       | read-only (1) | sliced (1) | write-only (1)
//       | contents (size bytes, only with the data switch, unsliced, not write-only)
//   | buffer count (4), per buffer: name (blob) | size (8)
//       | read-only (1) | write-only (1) | sliced (1)
//       | contents (size bytes, only with the data switch and unsliced)
//
// Arrays carry read-only, sliced, write-only; buffers read-only, write-only,
// sliced. Writers write flags as 0 or 1; readers take any non-zero byte as
// set. HOLDS sends the source without the record, PREPARE the record and
// the source unless the daemon has it (SRCHASH); no frame sets the data
// switch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "par/chunk.h"
#include "par/layout.h"
#include "protocol/byte_view.h"
#include "protocol/catalogue.h"
#include "protocol/decoded.h"

namespace ot {

struct BlockDescriptionSwitches {
  bool record = false;  // item 4: the argument record
  bool data = false;    // items 12 and 19: the contents
  bool source = true;   // item 2: the kernel source text
};

// The description of `block` as `layout` (its layout for the chosen GPU
// version) sees it; none when it cannot be written as the daemon reads it
// (a record larger than the block's, or a size that a 32-bit length cannot
// carry).
std::optional<std::vector<uint8_t>> writeBlockDescription(ParChunk& block, SourceView source,
                                                          const ParLayout& layout,
                                                          BlockDescriptionSwitches switches);

struct DescribedArray {
  uint32_t pointerOffset = 0;  // of its 8-byte address slot in the record
  uint64_t id = 0;
  uint64_t size = 0;  // bytes, below kDescribedSizeLimit
  bool readOnly = false;
  bool sliced = false;
  bool writeOnly = false;
  std::optional<ByteView> contents;
};

struct DescribedBuffer {
  ByteView name;
  uint64_t size = 0;
  bool readOnly = false;
  bool writeOnly = false;
  bool sliced = false;
  std::optional<ByteView> contents;
};

// A parsed description: views into the bytes it was parsed from.
struct BlockDescription {
  ByteView name;
  ByteView source;  // empty when not sent
  uint32_t recordSize = 0;
  std::optional<ByteView> record;
  uint32_t arrayCount = 0;
  std::array<DescribedArray, kDescribedSlotsMax> arrays{};
  uint32_t bufferCount = 0;
  std::array<DescribedBuffer, kDescribedSlotsMax> buffers{};
  // The record plus every array and buffer copy the daemon makes (each its
  // size and 16 spare bytes).
  uint64_t describedBytes = 0;
};

// A described size stays below this: a copy (size + 16 bytes) must have a
// 32-bit length.
inline constexpr uint64_t kDescribedSizeLimit = (uint64_t{1} << 32) - 16;
// Spare bytes after each copy, never written by the protocol.
inline constexpr uint64_t kCopySpareBytes = 16;

struct BlockDescriptionLimits {
  // What the record and the copies may take of the daemon's memory together.
  uint64_t describedBytesMax = defaultDescribedBytesMax();
  // The largest record size accepted when the record is not sent (HOLDS):
  // the daemon makes a zero-filled record of that size.
  uint32_t unsentRecordMax = 1u << 20;

  // This machine's physical memory (4 GiB when it does not tell).
  static uint64_t defaultDescribedBytesMax();
};

// Parses the description at `position` in `bytes` (the BLOCK field); on
// success `position` ends just after it. Every count, offset, size and
// length is checked against the field and the limits before use: at most 16
// arrays and 16 buffers, each address slot inside the record and apart from
// the others, sizes below kDescribedSizeLimit, the described bytes within
// the budget. A refusal leaves `position` as it was.
Decoded<BlockDescription> parseBlockDescription(ByteView bytes, uint32_t& position,
                                                BlockDescriptionSwitches switches,
                                                const BlockDescriptionLimits& limits = {});

// Why parseBlockDescription refuses.
inline constexpr std::string_view kWhyDescriptionTruncated = "the description ends early";
inline constexpr std::string_view kWhyTooManyArrays = "more than 16 arrays";
inline constexpr std::string_view kWhyTooManyBuffers = "more than 16 named buffers";
inline constexpr std::string_view kWhySlotOutsideRecord =
    "an array's address slot lies outside the argument record";
inline constexpr std::string_view kWhySlotsOverlap = "two arrays' address slots overlap";
inline constexpr std::string_view kWhySizeTooLarge = "a size of 2^32 - 16 bytes or more";
inline constexpr std::string_view kWhyOverBudget =
    "its arrays need more memory than the daemon gives a block";
inline constexpr std::string_view kWhyUnsentRecordTooLarge =
    "an argument record that is not sent is too large";

}  // namespace ot
