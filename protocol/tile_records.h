// The records inside SLICES: a TILE's input slices, written by the program's
// remote worker and read by the daemon, and a DONE's result slices, written
// by the daemon and read by the remote worker. Pure functions; any thread.
// All numbers little-endian:
//
//   SliceRecord (25+):       offset (8) | length (8) | hash (8) | present (1)
//                            | present != 0: blob length (4) | blob
//   ResultSliceRecord (28+): first (8) | end (8) | blob length n (4) | n bytes
//                            | hash (8)
//
// A SliceRecord's offset and length are bytes of its array or buffer; held
// (present 0) it carries no bytes and names a slice the daemon keeps in its
// cache. A ResultSliceRecord's first and end count elements; its hash is the
// content hash of its bytes, 0 when there are none. Neither record names
// its array: records follow the sliced arrays, then the sliced named
// buffers, in description order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/byte_cursor.h"

namespace ot {

inline constexpr uint64_t kSliceRecordHeadBytes = 25;
inline constexpr uint64_t kResultSliceRecordFixedBytes = 28;

struct SliceRecord {
  uint64_t offset = 0;  // as sent: a receiver reads offset and length as signed
  uint64_t length = 0;
  uint64_t hash = 0;
  bool present = false;            // any non-zero presence byte
  std::span<const uint8_t> bytes;  // present: the blob, whose length may differ
};

// A held slice: no bytes follow.
void appendHeldSlice(std::vector<uint8_t>& data, uint64_t offset, uint64_t length, uint64_t hash);
// A present slice: its length is the bytes' (the caller keeps it below 2^32).
void appendPresentSlice(std::vector<uint8_t>& data, uint64_t offset, uint64_t hash,
                        std::span<const uint8_t> bytes);
// The next record; none (the cursor failed) when its 25 bytes, or for a
// present one the blob's length or bytes, run past the field.
std::optional<SliceRecord> readSliceRecord(ByteCursor& cursor);

struct ResultSliceRecord {
  int64_t first = 0;  // elements [first, end) of the array or buffer
  int64_t end = 0;
  std::span<const uint8_t> bytes;
  uint64_t hash = 0;
};

// What appendResultSliceRecord appends for a slice of that many bytes.
inline constexpr size_t resultSliceRecordBytes(size_t sliceBytes) {
  return 2 * sizeof(uint64_t) + sizeof(uint32_t) + sliceBytes + sizeof(uint64_t);
}
// The caller keeps the bytes below 2^32.
void appendResultSliceRecord(std::vector<uint8_t>& data, int64_t first, int64_t end,
                             std::span<const uint8_t> bytes, uint64_t hash);
// The same with the bytes' own hash (contentHash, 0 for no bytes), taken as
// they are appended (appendHashing); returns it.
uint64_t appendHashedResultSliceRecord(std::vector<uint8_t>& data, int64_t first, int64_t end,
                                       std::span<const uint8_t> bytes);
// The next record; none (the cursor failed) when any part of it runs past
// the field. Whether first, end and the bytes agree is the reader's to check.
std::optional<ResultSliceRecord> readResultSliceRecord(ByteCursor& cursor);

}  // namespace ot
