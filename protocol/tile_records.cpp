/*
 * Writes and reads the two kinds of record that fill a SLICES field, using the frame field
 * appenders and a ByteCursor. Held and present input records share one head written by a single
 * helper, and a present record adds a blob. A result record puts its blob between its element
 * range and its hash. Both readers pull every field before testing only the last one.
 */
#include "protocol/tile_records.h"

#include "runtime/base/content_hash.h"
#include "runtime/frame/frame_fields.h"

namespace ot {

namespace {

// Both kinds of input record share this head; only the final flag byte tells a reader whether a
// blob follows.
void appendHead(std::vector<uint8_t>& data, uint64_t offset, uint64_t length, uint64_t hash,
                uint8_t present) {
  appendU64(data, offset);
  appendU64(data, length);
  appendU64(data, hash);
  data.push_back(present);
}

}  // namespace

void appendHeldSlice(std::vector<uint8_t>& data, uint64_t offset, uint64_t length, uint64_t hash) {
  appendHead(data, offset, length, hash, 0);
}

void appendPresentSlice(std::vector<uint8_t>& data, uint64_t offset, uint64_t hash,
                        std::span<const uint8_t> bytes) {
  appendHead(data, offset, bytes.size(), hash, 1);
  // The blob carries its own 4-byte length, so a present slice of 100 bytes takes 25 + 4 + 100 =
  // 129 bytes.
  appendBlob(data, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::optional<SliceRecord> readSliceRecord(ByteCursor& cursor) {
  auto offset = cursor.u64();
  auto length = cursor.u64();
  auto hash = cursor.u64();
  auto present = cursor.byte();
  if (!present) return std::nullopt;  // the cursor's failure sticks
  // Any non-zero flag counts as present, so a flag of 2 reads the same as 1.
  SliceRecord record{*offset, *length, *hash, *present != 0, {}};
  if (record.present) {
    auto blob = cursor.blob();
    if (!blob) return std::nullopt;
    record.bytes = *blob;
  }
  return record;
}

void appendResultSliceRecord(std::vector<uint8_t>& data, int64_t first, int64_t end,
                             std::span<const uint8_t> bytes, uint64_t hash) {
  appendU64(data, static_cast<uint64_t>(first));
  appendU64(data, static_cast<uint64_t>(end));
  appendBlob(data, bytes.data(), static_cast<uint32_t>(bytes.size()));
  appendU64(data, hash);
}

uint64_t appendHashedResultSliceRecord(std::vector<uint8_t>& data, int64_t first, int64_t end,
                                       std::span<const uint8_t> bytes) {
  appendU64(data, static_cast<uint64_t>(first));
  appendU64(data, static_cast<uint64_t>(end));
  appendU32(data, static_cast<uint32_t>(bytes.size()));
  // The bytes are copied and hashed in one pass; with no bytes, nothing follows the zero length
  // and the hash field is written as 0.
  const uint64_t hash = bytes.empty() ? 0 : appendHashing(data, bytes.data(), bytes.size());
  appendU64(data, hash);
  return hash;
}

std::optional<ResultSliceRecord> readResultSliceRecord(ByteCursor& cursor) {
  auto first = cursor.u64();
  auto end = cursor.u64();
  auto bytes = cursor.blob();
  auto hash = cursor.u64();
  // A failed read makes every later read fail, so a missing hash also covers a short first, end or
  // blob.
  if (!hash) return std::nullopt;
  return ResultSliceRecord{static_cast<int64_t>(*first), static_cast<int64_t>(*end), *bytes, *hash};
}

}  // namespace ot
