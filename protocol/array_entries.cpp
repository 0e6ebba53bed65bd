/*
 * Writes and reads the three array-entry records field by field: the append functions push
 * fixed-width little-endian numbers through the frame-field helpers, and the readers take them
 * back through a ByteCursor. The hash and need readers first check that one whole record remains,
 * so their unchecked dereferences can never fail. The data reader reads a head, then that many
 * bytes, and returns a span that views the cursor's buffer.
 */
#include "protocol/array_entries.h"

#include "runtime/frame/frame_fields.h"

namespace ot {

void appendHashEntry(std::vector<uint8_t>& data, const HashEntry& entry) {
  data.push_back(entry.kind);
  appendU32(data, entry.index);
  appendU64(data, entry.length);
  appendU64(data, entry.hash);
}

void appendNeedEntry(std::vector<uint8_t>& data, const NeedEntry& entry) {
  data.push_back(entry.kind);
  appendU32(data, entry.index);
}

void appendDataEntry(std::vector<uint8_t>& data, uint8_t kind, uint32_t index,
                     std::span<const uint8_t> bytes) {
  data.push_back(kind);
  appendU32(data, index);
  // The length and bytes are written as a blob, so the head that readDataEntryHead reads back is
  // kind, index and then this length.
  appendBlob(data, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::optional<HashEntry> readHashEntry(ByteCursor& cursor) {
  // remaining() is 0 on a failed cursor, so this also answers none after a failure. With 20 bytes
  // left, no entry is read and the cursor does not move.
  if (cursor.remaining() < kHashEntryBytes) return std::nullopt;
  HashEntry entry;
  entry.kind = *cursor.byte();
  entry.index = *cursor.u32();
  entry.length = *cursor.u64();
  entry.hash = *cursor.u64();
  return entry;
}

std::optional<NeedEntry> readNeedEntry(ByteCursor& cursor) {
  if (cursor.remaining() < kNeedEntryBytes) return std::nullopt;
  NeedEntry entry;
  entry.kind = *cursor.byte();
  entry.index = *cursor.u32();
  return entry;
}

std::optional<DataEntryHead> readDataEntryHead(ByteCursor& cursor) {
  auto kind = cursor.byte();
  auto index = cursor.u32();
  auto length = cursor.u32();
  // The cursor's failure sticks, so a short head fails the last read too; testing all three is
  // still needed to dereference them.
  if (!kind || !index || !length) return std::nullopt;
  return DataEntryHead{*kind, *index, *length};
}

std::optional<DataEntry> readDataEntry(ByteCursor& cursor) {
  std::optional<DataEntryHead> head = readDataEntryHead(cursor);
  if (!head) return std::nullopt;
  // A length that runs past the field fails the cursor. The head stays consumed.
  auto bytes = cursor.bytes(head->length);
  if (!bytes) return std::nullopt;
  return DataEntry{head->kind, head->index, *bytes};
}

}  // namespace ot
