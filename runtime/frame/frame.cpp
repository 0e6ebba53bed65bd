#include "runtime/frame/frame.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/clock.h"
#include "runtime/frame/frame_fields.h"

namespace ot {
namespace {

// A payload up to this size gets its whole capacity at once; a longer one
// starts here and grows fourfold, never past its length, each time the
// bytes that came fill it, so a header's claim alone never allocates more
// than this, and a buffer ends at the payload's length. Each growth copies
// what has arrived; fourfold keeps those copies under a third of the payload
// (doubling would copy about as much again as the payload, and fresh memory
// is what large frames pay most for), while a lying peer still has to send a
// quarter of what it makes us reserve.
constexpr uint32_t kEagerPayloadBytes = 16u << 20;
constexpr uint64_t kPayloadGrowth = 4;

// The buffer's length grows by at most this much before each read, so that
// the zeroing of a fresh piece (a plain vector's; a kept ByteBuffer's growth
// writes nothing) is still in the cache when the read fills it.
constexpr uint32_t kPayloadPieceBytes = 1u << 20;

// The least a buffer grows by when bytes land past what it reserved (a
// payload read field by field reserves nothing ahead).
constexpr uint64_t kFieldGrowthFloorBytes = 64u << 10;

// A frame's first bytes up to this many, header and payload, go out in one
// write: one TLS record of the largest size instead of a record of 12 bytes
// (and a segment and a wake-up of the reader of its own) before the
// payload's. The rest of a longer payload is written straight from the
// caller's buffer, never copied.
constexpr size_t kJoinedFrameBytes = 16384;

}  // namespace

namespace {

// Writes the header and as much of the payload as joins it in one write;
// how many payload bytes went, or none when the write failed.
std::optional<size_t> sendFrameHead(TlsStream& stream, std::string_view kind,
                                    std::span<const uint8_t> payload) {
  if (payload.size() > kPayloadBytesMax) return std::nullopt;
  const size_t joined = std::min(payload.size(), kJoinedFrameBytes - kFrameHeaderBytes);
  std::vector<uint8_t> head;
  head.reserve(kFrameHeaderBytes + joined);
  appendFieldName(head, kind);
  appendU32(head, static_cast<uint32_t>(payload.size()));
  head.insert(head.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(joined));
  if (!streamWriteAll(stream, head.data(), static_cast<uint32_t>(head.size()))) return std::nullopt;
  return joined;
}

}  // namespace

bool sendFrame(TlsStream& stream, std::string_view kind, std::span<const uint8_t> payload) {
  const std::optional<size_t> joined = sendFrameHead(stream, kind, payload);
  return joined && (*joined == payload.size() ||
                    streamWriteAll(stream, payload.data() + *joined,
                                   static_cast<uint32_t>(payload.size() - *joined)));
}

bool sendFrame(TlsStream& stream, std::string_view kind, std::span<const uint8_t> payload,
               const std::function<void()>& tookPiece) {
  const std::optional<size_t> joined = sendFrameHead(stream, kind, payload);
  if (!joined) return false;
  tookPiece();
  for (size_t done = *joined; done < payload.size();) {
    const size_t piece = std::min(payload.size() - done, kSentPieceBytes);
    if (!streamWriteAll(stream, payload.data() + done, static_cast<uint32_t>(piece))) return false;
    done += piece;
    tookPiece();
  }
  return true;
}

namespace {

// Capacity for `capacity` bytes, what the payload holds kept.
void reserveFor(std::vector<uint8_t>& payload, size_t capacity) { payload.reserve(capacity); }
void reserveFor(ByteBuffer& payload, size_t capacity) { reserveBytes(payload, capacity); }

// Reads `count` more bytes of a frame of `length` bytes into `payload` at
// `have`, growing it as the bytes come (see kEagerPayloadBytes).
template <class Buffer, class ReadPayload>
bool readMore(Buffer& payload, uint32_t& have, uint32_t count, uint32_t length,
              ReadPayload& readPayload) {
  const uint32_t end = have + count;
  while (have < end) {
    if (have == payload.capacity()) {
      reserveFor(payload, std::min<uint64_t>(
          length, std::max<uint64_t>(uint64_t{have} * kPayloadGrowth, kFieldGrowthFloorBytes)));
    }
    uint32_t piece =
        std::min({end - have, static_cast<uint32_t>(payload.capacity()) - have, kPayloadPieceBytes});
    if (payload.size() < have + piece) payload.resize(have + piece);
    if (!readPayload(payload.data() + have, piece)) return false;
    have += piece;
  }
  return true;
}

// Reads `count` bytes and keeps none of them.
template <class ReadPayload>
bool dropBytes(uint64_t count, ReadPayload& readPayload) {
  uint8_t scratch[16384];
  while (count > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count, sizeof scratch));
    if (!readPayload(scratch, piece)) return false;
    count -= piece;
  }
  return true;
}

// A payload field by field: the values of fields named `dropped` are read
// and dropped; everything else lands in `payload`. The bytes kept.
template <class Buffer, class ReadPayload>
std::optional<uint32_t> readDropping(Buffer& payload, uint32_t length,
                                     std::string_view dropped, ReadPayload& readPayload) {
  uint32_t have = 0;
  uint32_t left = length;
  while (left >= kFieldHeaderBytes) {
    if (!readMore(payload, have, kFieldHeaderBytes, length, readPayload)) return std::nullopt;
    left -= kFieldHeaderBytes;
    const uint8_t* head = payload.data() + have - kFieldHeaderBytes;
    uint32_t offset = kWordBytes;
    const uint32_t valueLength = *readU32(std::span<const uint8_t>(head, kFieldHeaderBytes), offset);
    if (valueLength > left) break;  // runs past the payload: kept as it came, below
    if (fieldNameIs(std::span<const uint8_t, kWordBytes>(head, kWordBytes), dropped)) {
      have -= static_cast<uint32_t>(kFieldHeaderBytes);
      if (!dropBytes(valueLength, readPayload)) return std::nullopt;
    } else if (!readMore(payload, have, valueLength, length, readPayload)) {
      return std::nullopt;
    }
    left -= valueLength;
  }
  if (!readMore(payload, have, left, length, readPayload)) return std::nullopt;
  return have;
}

// A frame's header, read by the given reader: its kind into kind, the rule
// of that kind into rule, and the announced length; a length above the
// rule's maxLength closes the stream.
template <class ReadHeader>
std::optional<uint32_t> readFrameHeader(TlsStream& stream, FrameWord& kind, const FrameRules& rules,
                                        FrameRule& rule, ReadHeader readHeader) {
  uint8_t header[kFrameHeaderBytes];
  if (!readHeader(header, static_cast<uint32_t>(kFrameHeaderBytes))) return std::nullopt;
  std::memcpy(kind.data(), header, kWordBytes);
  uint32_t offset = kWordBytes;
  const uint32_t length = *readU32(header, offset);
  rule = rules(kind);
  if (length > rule.maxLength || (rule.admits && !rule.admits(length))) {
    closeStream(stream);
    return std::nullopt;
  }
  return length;
}

// One frame, its header and its payload each read by the given reader
// (bytes, count → all of them came), into the first bytes of `payload`,
// whose size only ever grows (bytes past the frame's length are left over
// from earlier frames), by the rule of its kind; the bytes kept, or none.
template <class Buffer, class ReadHeader, class ReadPayload>
std::optional<uint32_t> readFrame(TlsStream& stream, FrameWord& kind, const FrameRules& rules,
                                  Buffer& payload, ReadHeader readHeader,
                                  ReadPayload readPayload) {
  FrameRule rule;
  const std::optional<uint32_t> announced = readFrameHeader(stream, kind, rules, rule, readHeader);
  if (!announced) return std::nullopt;
  const uint32_t length = *announced;

  std::optional<uint32_t> kept;
  if (rule.droppedField.empty()) {
    if (payload.capacity() < std::min(length, kEagerPayloadBytes)) {
      reserveFor(payload, std::min(length, kEagerPayloadBytes));
    }
    uint32_t have = 0;
    if (readMore(payload, have, length, length, readPayload)) kept = have;
  } else {
    kept = readDropping(payload, length, rule.droppedField, readPayload);
  }
  if (!kept) closeStream(stream);
  return kept;
}

// The rule of a reader with one cap for every kind and nothing dropped.
FrameRules capOnly(uint32_t maxLength) {
  return [maxLength](const FrameWord&) { return FrameRule{maxLength, {}}; };
}

// readFrame into a payload of its own.
template <class ReadHeader, class ReadPayload>
std::optional<std::vector<uint8_t>> readOwnFrame(TlsStream& stream, FrameWord& kind,
                                                 uint32_t maxLength, ReadHeader readHeader,
                                                 ReadPayload readPayload) {
  std::vector<uint8_t> payload;
  if (!readFrame(stream, kind, capOnly(maxLength), payload, readHeader, readPayload)) {
    return std::nullopt;
  }
  return payload;
}

}  // namespace

std::optional<std::vector<uint8_t>> receiveFrame(TlsStream& stream, FrameWord& kind,
                                                 int32_t timeoutMs, uint32_t maxLength,
                                                 int32_t payloadWaitMs) {
  return readOwnFrame(
      stream, kind, maxLength,
      [&](uint8_t* bytes, uint32_t count) { return streamReadExact(stream, bytes, count, timeoutMs); },
      [&](uint8_t* bytes, uint32_t count) {
        return streamReadExact(stream, bytes, count, payloadWaitMs);
      });
}

void releaseLargeFrameBuffer(ByteBuffer& buffer) {
  if (buffer.capacity() > kKeptFrameBufferBytes) ByteBuffer().swap(buffer);  // its memory too
}

uint64_t frameBufferCapacity(uint64_t capacityBefore, uint64_t length) {
  const uint64_t kept = capacityBefore > kKeptFrameBufferBytes ? 0 : capacityBefore;
  return std::max(kept, length);  // readFrame's and readMore's growth stops at the length
}

std::optional<std::span<const uint8_t>> receiveFrameInto(TlsStream& stream, FrameWord& kind,
                                                         int32_t timeoutMs, uint32_t maxLength,
                                                         ByteBuffer& buffer,
                                                         int32_t payloadWaitMs) {
  return receiveFrameInto(stream, kind, timeoutMs, capOnly(maxLength), buffer, payloadWaitMs);
}

namespace {

// readFrame into a kept buffer (receiveFrameInto): the payload is a view of
// its first bytes.
template <class ReadHeader, class ReadPayload>
std::optional<std::span<const uint8_t>> readIntoBuffer(TlsStream& stream, FrameWord& kind,
                                                       const FrameRules& rules,
                                                       ByteBuffer& buffer,
                                                       ReadHeader readHeader,
                                                       ReadPayload readPayload) {
  releaseLargeFrameBuffer(buffer);
  const std::optional<uint32_t> length =
      readFrame(stream, kind, rules, buffer, readHeader, readPayload);
  if (!length) return std::nullopt;
  return std::span<const uint8_t>(buffer.data(), *length);
}

}  // namespace

std::optional<std::span<const uint8_t>> receiveFrameInto(TlsStream& stream, FrameWord& kind,
                                                         int32_t timeoutMs, const FrameRules& rules,
                                                         ByteBuffer& buffer,
                                                         int32_t payloadWaitMs) {
  return readIntoBuffer(
      stream, kind, rules, buffer,
      [&](uint8_t* bytes, uint32_t count) { return streamReadExact(stream, bytes, count, timeoutMs); },
      [&](uint8_t* bytes, uint32_t count) {
        return streamReadExact(stream, bytes, count, payloadWaitMs);
      });
}

namespace {

// The readers of a frame held to a floor rate: the first byte waited for
// as timeoutMs says, the rest of the header and the payload at the floor's
// rate from it.
class PacedFrame {
 public:
  PacedFrame(TlsStream& stream, int32_t timeoutMs, const FrameFloor& floor)
      : stream_(stream), timeoutMs_(timeoutMs), floor_(floor) {}

  bool readHeader(uint8_t* bytes, uint32_t count) {
    if (!streamReadExact(stream_, bytes, 1, timeoutMs_)) return false;
    pace_.emplace(floor_);  // from the frame's first byte
    if (pace_->read(stream_, bytes + 1, count - 1)) return true;
    closeStream(stream_);  // begun and not finished: out of step
    return false;
  }
  bool readPayload(uint8_t* bytes, uint32_t count) { return pace_->read(stream_, bytes, count); }
  bool fellBehind() const { return pace_ && pace_->behind(); }

 private:
  TlsStream& stream_;
  int32_t timeoutMs_;
  const FrameFloor& floor_;
  std::optional<FramePace> pace_;
};

}  // namespace

std::optional<std::span<const uint8_t>> receiveFrameInto(TlsStream& stream, FrameWord& kind,
                                                         int32_t timeoutMs, const FrameRules& rules,
                                                         ByteBuffer& buffer,
                                                         const FrameFloor& floor,
                                                         bool* fellBehind) {
  PacedFrame paced(stream, timeoutMs, floor);
  std::optional<std::span<const uint8_t>> payload = readIntoBuffer(
      stream, kind, rules, buffer,
      [&](uint8_t* bytes, uint32_t count) { return paced.readHeader(bytes, count); },
      [&](uint8_t* bytes, uint32_t count) { return paced.readPayload(bytes, count); });
  if (fellBehind != nullptr) *fellBehind = paced.fellBehind();
  return payload;
}

std::optional<std::vector<uint8_t>> receiveFrame(TlsStream& stream, FrameWord& kind,
                                                 int32_t timeoutMs, uint32_t maxLength,
                                                 const FrameFloor& floor, bool* fellBehind) {
  PacedFrame paced(stream, timeoutMs, floor);
  std::optional<std::vector<uint8_t>> payload = readOwnFrame(
      stream, kind, maxLength,
      [&](uint8_t* bytes, uint32_t count) { return paced.readHeader(bytes, count); },
      [&](uint8_t* bytes, uint32_t count) { return paced.readPayload(bytes, count); });
  if (fellBehind != nullptr) *fellBehind = paced.fellBehind();
  return payload;
}

std::optional<uint32_t> receiveFrameHeader(TlsStream& stream, FrameWord& kind, FramePace& pace,
                                           uint32_t maxLength) {
  FrameRule rule;
  return readFrameHeader(stream, kind, capOnly(maxLength), rule, [&](uint8_t* bytes, uint32_t count) {
    if (pace.read(stream, bytes, count)) return true;
    closeStream(stream);
    return false;
  });
}

std::optional<uint32_t> receiveFrameHeader(TlsStream& stream, FrameWord& kind, int32_t timeoutMs,
                                           uint32_t maxLength) {
  FrameRule rule;
  return readFrameHeader(stream, kind, capOnly(maxLength), rule, [&](uint8_t* bytes, uint32_t count) {
    return streamReadExact(stream, bytes, count, timeoutMs);
  });
}

bool FramePayloadReader::read(uint8_t* bytes, uint32_t count) {
  const bool came = count <= left_ && (pace_ != nullptr
                                           ? pace_->read(stream_, bytes, count)
                                           : streamReadExact(stream_, bytes, count, payloadWaitMs_));
  if (!came) {
    closeStream(stream_);
    return false;
  }
  left_ -= count;
  return true;
}

bool FramePayloadReader::drop(uint32_t count) {
  auto readPiece = [this](uint8_t* bytes, uint32_t piece) { return read(bytes, piece); };
  return dropBytes(count, readPiece);
}

std::optional<std::vector<uint8_t>> receiveFrameBefore(TlsStream& stream, FrameWord& kind,
                                                       int64_t deadlineMicros,
                                                       uint32_t maxLength) {
  auto before = [&](uint8_t* bytes, uint32_t count) {
    return streamReadExactBefore(stream, bytes, count, deadlineMicros);
  };
  return readOwnFrame(stream, kind, maxLength, before, before);
}

std::optional<std::vector<uint8_t>> receiveFrameBefore(TlsStream& stream, FrameWord& kind,
                                                       int64_t deadlineMicros, uint32_t maxLength,
                                                       int32_t payloadWithinMs) {
  auto header = [&](uint8_t* bytes, uint32_t count) {
    return streamReadExactBefore(stream, bytes, count, deadlineMicros);
  };
  int64_t payloadDeadline = 0;  // set as the payload's first read begins
  auto payload = [&](uint8_t* bytes, uint32_t count) {
    if (payloadDeadline == 0) {
      payloadDeadline = std::min(deadlineMicros, deadlineAfterMs(payloadWithinMs));
    }
    return streamReadExactBefore(stream, bytes, count, payloadDeadline);
  };
  return readOwnFrame(stream, kind, maxLength, header, payload);
}

}  // namespace ot
