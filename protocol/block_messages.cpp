/*
 * Builds and reads the tagged-field payloads of a block's control-link exchanges. Writers append
 * each field with the frame-field helpers. Readers look fields up by tag, and absent numbers read
 * as 0 and absent views as none. Entry lists are packed back to back inside one bytes field (LIST
 * or ARRAYS) using the array-entry record functions.
 */
#include "protocol/block_messages.h"

#include "runtime/frame/frame_fields.h"

namespace ot {

std::vector<uint8_t> holdsPayload(ByteView blockDescription) {
  std::vector<uint8_t> data;
  appendBytesField(data, kFieldBlock, blockDescription);
  return data;
}

std::optional<ByteView> readBlockField(ByteView payload) { return findField(payload, kFieldBlock); }

std::vector<uint8_t> answerPayload(const Answer& answer) {
  std::vector<uint8_t> data;
  appendByteField(data, kFieldTaken, answer.taken);
  // NEEDMB and FREEMB are written only for a memory-short answer; readAnswer gives 0 for them
  // otherwise.
  if (answer.taken == static_cast<uint8_t>(Taken::MemoryShort)) {
    appendU64Field(data, kFieldNeedMb, answer.needMb);
    appendU64Field(data, kFieldFreeMb, answer.freeMb);
  }
  return data;
}

Answer readAnswer(ByteView payload) {
  Answer answer;
  // The TAKEN byte is kept as received, and a missing TAKEN reads as 0.
  answer.taken = fieldByte(payload, kFieldTaken, 0);
  answer.needMb = fieldU64(payload, kFieldNeedMb, 0);
  answer.freeMb = fieldU64(payload, kFieldFreeMb, 0);
  return answer;
}

std::vector<uint8_t> preparePayload(const Prepare& prepare) {
  std::vector<uint8_t> data;
  // BLOCK and HASHES are left out when none, and readPrepare then gives none for them. The three
  // numbers are always written.
  if (prepare.block) appendBytesField(data, kFieldBlock, *prepare.block);
  appendU64Field(data, kFieldSourceHash, prepare.sourceHash);
  appendU64Field(data, kFieldTile, prepare.tileItems);
  appendU64Field(data, kFieldItems, prepare.items);
  if (prepare.hashes) appendBytesField(data, kFieldHashes, *prepare.hashes);
  return data;
}

Prepare readPrepare(ByteView payload) {
  Prepare prepare;
  prepare.block = findField(payload, kFieldBlock);
  prepare.sourceHash = fieldU64(payload, kFieldSourceHash, 0);
  prepare.tileItems = fieldU64(payload, kFieldTile, 0);
  prepare.items = fieldU64(payload, kFieldItems, 0);
  prepare.hashes = findField(payload, kFieldHashes);
  return prepare;
}

std::vector<uint8_t> needPayload(std::span<const NeedEntry> entries) {
  std::vector<uint8_t> list;
  // Each entry takes 5 bytes, so LIST's length is five times the count.
  for (const NeedEntry& entry : entries) appendNeedEntry(list, entry);
  std::vector<uint8_t> data;
  appendBytesField(data, kFieldList, list);
  return data;
}

std::vector<NeedEntry> readNeedList(ByteView payload) {
  std::vector<NeedEntry> entries;
  auto list = findField(payload, kFieldList);
  // A missing LIST gives an empty vector, just as an empty LIST does.
  if (!list) return entries;
  ByteCursor cursor(*list);
  while (auto entry = readNeedEntry(cursor)) entries.push_back(*entry);
  return entries;
}

std::vector<uint8_t> dataPayload(std::span<const DataEntry> entries) {
  std::vector<uint8_t> arrays;
  for (const DataEntry& entry : entries)
    appendDataEntry(arrays, entry.kind, entry.index, entry.bytes);
  std::vector<uint8_t> data;
  // ARRAYS is written even with no entries, as an empty field.
  appendBytesField(data, kFieldArrays, arrays);
  return data;
}

std::optional<ByteView> readDataArrays(ByteView payload) {
  return findField(payload, kFieldArrays);
}

}  // namespace ot
