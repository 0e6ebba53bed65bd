// The records inside PREPARE's HASHES, NEED's LIST and DATA's ARRAYS, which
// name a block's whole (not sliced) arrays and named buffers. Pure
// functions; any thread. All numbers little-endian:
//
//   HashEntry (21): kind (1) | index (4) | length (8) | content hash (8)
//   NeedEntry  (5): kind (1) | index (4)
//   DataEntry (9+): kind (1) | index (4) | length n (4) | n bytes
//
// kind 0 names an argument array, any other byte a named buffer; index is
// its position in the block description. A NeedEntry repeats the kind byte
// of its HashEntry as received.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/byte_cursor.h"

namespace ot {

inline constexpr uint64_t kHashEntryBytes = 21;
inline constexpr uint64_t kNeedEntryBytes = 5;
inline constexpr uint64_t kDataEntryHeadBytes = 9;

inline constexpr uint8_t kEntryArray = 0;
inline constexpr uint8_t kEntryBuffer = 1;
inline bool namesBuffer(uint8_t kind) { return kind != kEntryArray; }

struct HashEntry {
  uint8_t kind = kEntryArray;
  uint32_t index = 0;
  uint64_t length = 0;
  uint64_t hash = 0;
};

struct NeedEntry {
  uint8_t kind = kEntryArray;
  uint32_t index = 0;
};

struct DataEntry {
  uint8_t kind = kEntryArray;
  uint32_t index = 0;
  std::span<const uint8_t> bytes;  // a view into the field
};

void appendHashEntry(std::vector<uint8_t>& data, const HashEntry& entry);
void appendNeedEntry(std::vector<uint8_t>& data, const NeedEntry& entry);
void appendDataEntry(std::vector<uint8_t>& data, uint8_t kind, uint32_t index,
                     std::span<const uint8_t> bytes);

// A DataEntry's kind, index and length, before its bytes: what a reader
// that takes the bytes straight into place reads first.
struct DataEntryHead {
  uint8_t kind = kEntryArray;
  uint32_t index = 0;
  uint32_t length = 0;
};

// The next whole HashEntry or NeedEntry; none once fewer bytes than one
// entry remain (those trailing bytes are not entries).
std::optional<HashEntry> readHashEntry(ByteCursor& cursor);
std::optional<NeedEntry> readNeedEntry(ByteCursor& cursor);
// The next DataEntry; none (and the cursor failed) when its head or its
// bytes run past the field. Callers test atEnd() first: an ARRAYS field may
// end before every asked-for entry came.
std::optional<DataEntry> readDataEntry(ByteCursor& cursor);
// The next DataEntry's head alone; none when fewer than its bytes remain.
std::optional<DataEntryHead> readDataEntryHead(ByteCursor& cursor);

}  // namespace ot
