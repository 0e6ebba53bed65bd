/*
 * Encodes a block into the description layout and parses it back, item by item in one order that
 * both sides must keep. The writer walks the layout's arrays and named globals. For each unsliced
 * array that the block does not write whole, it takes the address from the array's 8-byte slot in
 * the argument record and appends the memory found there. The parser reads the same items through
 * one ByteCursor and checks each count, offset and size before use. It charges every copy against
 * the budget, and it stores the new position only on success.
 */
#include "protocol/block_description.h"

#include <cstring>

#include "par/system_memory.h"
#include "protocol/byte_cursor.h"
#include "runtime/frame/frame_fields.h"

namespace ot {

namespace {

// Used when systemMemory reports a total of zero.
constexpr uint64_t kFallbackBudget = uint64_t{4} << 30;

void appendFlag(std::vector<uint8_t>& data, bool flag) { data.push_back(flag ? 1 : 0); }

// The `bytes` bytes at `address`, appended when they fit a 32-bit length.
bool appendContents(std::vector<uint8_t>& data, uint64_t address, int64_t bytes) {
  // This is the same limit the parser refuses at, so any size written here parses. A zero size
  // appends nothing and needs no address.
  if (bytes < 0 || static_cast<uint64_t>(bytes) >= kDescribedSizeLimit) return false;
  if (bytes == 0) return true;
  if (address == 0) return false;
  const auto* first = reinterpret_cast<const uint8_t*>(address);
  data.insert(data.end(), first, first + bytes);
  return true;
}

// Adds one copy of `size` bytes (and its spare bytes) to the running total.
bool withinBudget(uint64_t& total, uint64_t size, const BlockDescriptionLimits& limits) {
  // For example, a 100-byte array adds 116. At most 32 copies below 2^32 plus a 32-bit record keep
  // the total far from 2^64.
  total += size + kCopySpareBytes;  // sizes are below 2^32, so no wrap
  return total <= limits.describedBytesMax;
}

// Two 8-byte slots overlap.
bool slotsOverlap(uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) < 8; }

}  // namespace

uint64_t BlockDescriptionLimits::defaultDescribedBytesMax() {
  // This is a function-local static, so the memory query runs once and every later call returns
  // the same value.
  static const uint64_t budget = [] {
    uint64_t total = 0;
    uint64_t available = 0;
    systemMemory(total, available);
    return total > 0 ? total : kFallbackBudget;
  }();
  return budget;
}

std::optional<std::vector<uint8_t>> writeBlockDescription(ParChunk& block, SourceView source,
                                                          const ParLayout& layout,
                                                          BlockDescriptionSwitches switches) {
  std::vector<uint8_t> data;
  appendTextBlob(data, block.blockName());
  if (switches.source) {
    appendBlob(data, source.data(), sourceTextLength(source));
  } else {
    // A zero-length blob, which the parser reads as an empty source.
    appendU32(data, 0);
  }
  // The record size must fit the 4-byte field.
  if (layout.argsSize < 0 || layout.argsSize > UINT32_MAX) return std::nullopt;
  const auto recordSize = static_cast<uint32_t>(layout.argsSize);
  appendU32(data, recordSize);
  const uint8_t* record = block.argsBase();
  if (switches.record) {
    // The record is copied only when the block holds at least the layout's record size.
    if (block.argsBytes() < layout.argsSize) return std::nullopt;
    data.insert(data.end(), record, record + recordSize);
  }
  appendU32(data, layout.arrayCount);
  for (uint32_t a = 0; a < layout.arrayCount; ++a) {
    appendU32(data, static_cast<uint32_t>(layout.arrayPtrOffset[a]));
    appendU64(data, static_cast<uint64_t>(layout.arrayId[a]));
    appendU64(data, static_cast<uint64_t>(layout.arrayBytes[a]));
    appendFlag(data, layout.arrayReadOnly[a]);
    appendFlag(data, layout.arrayHasFootprint[a]);
    // These three flags go out in the order read-only, has-footprint and written-whole; the parser
    // reads them as read-only, sliced and write-only.
    appendFlag(data, layout.arrayWrittenWhole[a]);
    if (switches.data && !layout.arrayHasFootprint[a] && !layout.arrayWrittenWhole[a]) {
      const int64_t slot = layout.arrayPtrOffset[a];
      // The 8-byte slot must lie inside the block's record. argsBytes is tested against 8 first so
      // that argsBytes - 8 cannot go negative. memcpy reads the address because the slot may be
      // unaligned.
      if (slot < 0 || block.argsBytes() < 8 || slot > block.argsBytes() - 8) return std::nullopt;
      uint64_t address = 0;
      std::memcpy(&address, record + slot, sizeof address);
      if (!appendContents(data, address, layout.arrayBytes[a])) return std::nullopt;
    }
  }
  appendU32(data, layout.globalCount);
  for (uint32_t g = 0; g < layout.globalCount; ++g) {
    appendTextBlob(data, layout.globalName[g]);
    appendU64(data, static_cast<uint64_t>(layout.globalBytes[g]));
    appendFlag(data, layout.globalReadOnly[g]);
    appendFlag(data, layout.globalWriteOnly[g]);
    appendFlag(data, layout.globalHasFootprint[g]);
    // Unlike arrays, a global's contents depend only on it being unsliced; write-only globals are
    // still sent.
    if (switches.data && !layout.globalHasFootprint[g] &&
        !appendContents(data, layout.globalAddress[g], layout.globalBytes[g])) {
      return std::nullopt;
    }
  }
  // The whole description must fit a field's 32-bit length.
  if (data.size() > UINT32_MAX) return std::nullopt;
  return data;
}

Decoded<BlockDescription> parseBlockDescription(ByteView bytes, uint32_t& position,
                                                BlockDescriptionSwitches switches,
                                                const BlockDescriptionLimits& limits) {
  using Result = Decoded<BlockDescription>;
  // A field has a 32-bit length, and so has the position.
  if (bytes.size() > UINT32_MAX) bytes = bytes.first(UINT32_MAX);
  // The cursor's failure sticks: after a group of reads, the last one tells
  // whether all of them came.
  ByteCursor in(bytes, position);
  BlockDescription d;

  auto name = in.blob();
  auto source = in.blob();
  auto recordSize = in.u32();
  // One check covers all three reads, because a failed read makes every later one fail.
  if (!name || !source || !recordSize) return Result::refused(kWhyDescriptionTruncated);
  d.name = *name;
  d.source = *source;
  d.recordSize = *recordSize;
  if (switches.record) {
    d.record = in.bytes(d.recordSize);
    if (!d.record) return Result::refused(kWhyDescriptionTruncated);
  } else if (d.recordSize > limits.unsentRecordMax) {
    return Result::refused(kWhyUnsentRecordTooLarge);
  }
  // The budget starts with the record size, whether or not the record was sent.
  d.describedBytes = d.recordSize;
  if (d.describedBytes > limits.describedBytesMax) return Result::refused(kWhyOverBudget);

  auto arrayCount = in.u32();
  if (!arrayCount) return Result::refused(kWhyDescriptionTruncated);
  if (*arrayCount > kDescribedSlotsMax) return Result::refused(kWhyTooManyArrays);
  d.arrayCount = *arrayCount;
  for (uint32_t i = 0; i < d.arrayCount; ++i) {
    DescribedArray& a = d.arrays[i];
    auto offset = in.u32();
    auto id = in.u64();
    auto size = in.u64();
    auto readOnly = in.byte();
    auto sliced = in.byte();
    auto writeOnly = in.byte();
    // Testing only the last read is enough, because any earlier short read has already failed the
    // cursor.
    if (!writeOnly) return Result::refused(kWhyDescriptionTruncated);
    // The 8-byte slot must end inside the record. For example, a record of 16 bytes admits offsets
    // 0 through 8. Testing recordSize < 8 first keeps recordSize - 8 from wrapping.
    if (d.recordSize < 8 || *offset > d.recordSize - 8)
      return Result::refused(kWhySlotOutsideRecord);
    // Each new slot is compared with every earlier one, at most 15 comparisons.
    for (uint32_t j = 0; j < i; ++j) {
      if (slotsOverlap(*offset, d.arrays[j].pointerOffset))
        return Result::refused(kWhySlotsOverlap);
    }
    if (*size >= kDescribedSizeLimit) return Result::refused(kWhySizeTooLarge);
    if (!withinBudget(d.describedBytes, *size, limits)) return Result::refused(kWhyOverBudget);
    a.pointerOffset = *offset;
    a.id = *id;
    a.size = *size;
    a.readOnly = *readOnly != 0;
    a.sliced = *sliced != 0;
    a.writeOnly = *writeOnly != 0;
    // This mirrors the writer's condition, so both sides agree on whether the contents are
    // present.
    if (switches.data && !a.sliced && !a.writeOnly) {
      a.contents = in.bytes(a.size);
      if (!a.contents) return Result::refused(kWhyDescriptionTruncated);
    }
  }

  auto bufferCount = in.u32();
  if (!bufferCount) return Result::refused(kWhyDescriptionTruncated);
  if (*bufferCount > kDescribedSlotsMax) return Result::refused(kWhyTooManyBuffers);
  d.bufferCount = *bufferCount;
  for (uint32_t i = 0; i < d.bufferCount; ++i) {
    DescribedBuffer& b = d.buffers[i];
    auto bufferName = in.blob();
    auto size = in.u64();
    auto readOnly = in.byte();
    auto writeOnly = in.byte();
    auto sliced = in.byte();
    // As with arrays, the last read stands for all five.
    if (!sliced) return Result::refused(kWhyDescriptionTruncated);
    if (*size >= kDescribedSizeLimit) return Result::refused(kWhySizeTooLarge);
    if (!withinBudget(d.describedBytes, *size, limits)) return Result::refused(kWhyOverBudget);
    b.name = *bufferName;
    b.size = *size;
    b.readOnly = *readOnly != 0;
    b.writeOnly = *writeOnly != 0;
    b.sliced = *sliced != 0;
    if (switches.data && !b.sliced) {
      b.contents = in.bytes(b.size);
      if (!b.contents) return Result::refused(kWhyDescriptionTruncated);
    }
  }
  // Position is written back only here, so every refusal leaves the caller's position unchanged.
  // The cast cannot lose bits because the bytes were cut to UINT32_MAX.
  position = static_cast<uint32_t>(in.position());
  return d;
}

}  // namespace ot
