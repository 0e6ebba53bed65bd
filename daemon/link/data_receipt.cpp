#include "daemon/link/data_receipt.h"

#include <algorithm>
#include <memory>

#include "daemon/link/control_frame_rules.h"
#include "daemon/link/trailing_pass.h"
#include "protocol/catalogue.h"
#include "runtime/base/content_hash.h"
#include "runtime/frame/frame.h"
#include "runtime/frame/frame_fields.h"

namespace ot {

namespace {

// The budget is charged, and the stream read, this many bytes at a time: a
// link holds at most this much of the budget ahead of what it sent (a few
// TLS records; a peer that stops or trickles holds no more than that).
constexpr uint32_t kReceivePieceBytes = 64u << 10;

// An array this long or longer is hashed (and copied, when asked) by a
// thread of its own that trails its bytes (trailing_pass.h), so that the
// link's thread only receives it; a shorter one is hashed as it lands.
constexpr uint32_t kTrailingPassBytes = 8u << 20;

// One wanted array's bytes into its copy, the budget charged piece by
// piece and each piece handed on as it lands: to the trailing pass when
// there is one, else hashed here while the processor's caches still hold
// it; false with `outcome` set when the rest of the frame is not to be read
// as entries.
bool receiveInto(FramePayloadReader& payload, uint8_t* copy, uint32_t length,
                 BlockMemoryBudget& budget, BlockMemoryReservation& memory, ContentHasher& hasher,
                 TrailingPass* trailing, DataReceipt& outcome) {
  for (uint32_t done = 0; done < length;) {
    const uint32_t piece = std::min(length - done, kReceivePieceBytes);
    if (!memory.grow(budget, piece)) {
      outcome = payload.dropRest() ? DataReceipt::MemoryShort : DataReceipt::Lost;
      return false;
    }
    if (!payload.read(copy + done, piece)) {
      outcome = DataReceipt::Lost;
      return false;
    }
    if (trailing == nullptr) hasher.add(copy + done, piece);
    done += piece;
    if (trailing != nullptr) trailing->landed(done);
  }
  return true;
}

// The ARRAYS field's `fieldLength` bytes, entry by entry.
DataReceipt receiveArrays(FramePayloadReader& payload, uint32_t fieldLength, ParRemoteChunk& block,
                          const std::vector<WantedArray>& wanted, BlockMemoryBudget& budget,
                          BlockMemoryReservation& memory, const ArrayHandlers& handlers) {
  uint32_t left = fieldLength;
  for (const WantedArray& want : wanted) {
    if (left == 0) break;
    uint8_t headBytes[kDataEntryHeadBytes];
    if (left < kDataEntryHeadBytes) return DataReceipt::Refused;
    if (!payload.read(headBytes, kDataEntryHeadBytes)) return DataReceipt::Lost;
    left -= kDataEntryHeadBytes;
    ByteCursor cursor(headBytes);
    const DataEntryHead head = *readDataEntryHead(cursor);
    const ParRemoteChunk::Copy* copy = chunkCopy(block, namesBuffer(head.kind), head.index);
    if (head.length > left || head.kind != want.entry.kind || head.index != want.entry.index ||
        head.length != want.length || copy == nullptr || copy->size != want.length) {
      return DataReceipt::Refused;
    }
    DataReceipt outcome = DataReceipt::Filled;
    ContentHasher hasher(head.length);
    // Stopped and dropped with the entry when its bytes do not all come or
    // miss their hash. Without a thread the bytes are hashed here.
    std::unique_ptr<TrailingPass> trailing =
        head.length >= kTrailingPassBytes
            ? TrailingPass::start(copy->bytes.data(), head.length,
                                  handlers.copiesAsItLands && handlers.copiesAsItLands(want))
            : nullptr;
    if (!receiveInto(payload, copy->bytes.data(), head.length, budget, memory, hasher,
                     trailing.get(), outcome)) {
      return outcome;
    }
    left -= head.length;
    const std::span<const uint8_t> bytes(copy->bytes.data(), head.length);
    std::optional<TrailingPass::Result> passed;
    if (trailing) {
      passed = trailing->finish();  // every byte landed: never none
      if (!passed) return DataReceipt::Lost;
    }
    if ((passed ? passed->hash : hasher.value()) != want.hash) return DataReceipt::Refused;
    handlers.received(want, bytes, passed ? std::move(passed->copy) : ByteBuffer());
  }
  return payload.dropRest() ? DataReceipt::Filled : DataReceipt::Lost;
}

}  // namespace

DataReceipt receiveDataArrays(TlsStream& stream, FramePace& pace, ParRemoteChunk& block,
                              const std::vector<WantedArray>& wanted, BlockMemoryBudget& budget,
                              BlockMemoryReservation& memory, const ArrayHandlers& handlers) {
  std::vector<uint64_t> lengths;
  for (const WantedArray& want : wanted) lengths.push_back(want.length);
  FrameWord kind{};
  const std::optional<uint32_t> length =
      receiveFrameHeader(stream, kind, pace, dataFrameMax(lengths));
  if (!length || kindOf(kind) != FrameKind::Data) return DataReceipt::Lost;

  // Fields one after another; the first ARRAYS is read into the block, the
  // others are dropped, and a field that runs past the payload hides the
  // rest.
  FramePayloadReader payload(stream, *length, pace);
  while (payload.left() >= kFieldHeaderBytes) {
    uint8_t header[kFieldHeaderBytes];
    if (!payload.read(header, kFieldHeaderBytes)) return DataReceipt::Lost;
    uint32_t offset = kWordBytes;
    const uint32_t fieldLength = *readU32(header, offset);
    if (fieldLength > payload.left()) break;
    if (fieldNameIs(std::span<const uint8_t, kWordBytes>(header, kWordBytes), kFieldArrays)) {
      return receiveArrays(payload, fieldLength, block, wanted, budget, memory, handlers);
    }
    if (!payload.drop(fieldLength)) return DataReceipt::Lost;
  }
  return payload.dropRest() ? DataReceipt::Filled : DataReceipt::Lost;
}

}  // namespace ot
