// Frames of the daemon protocol on a TlsStream: a 12-byte header (kind and
// payload length) and a payload of fields. Layout: frame_format.h; fields:
// frame_fields.h.
//
// No state of its own. The stream's rules hold: one reader and one writer
// at a time; the owner of a link serialises its frames, so that the two
// writes of one frame never interleave with another frame's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/base/large_buffer.h"
#include "runtime/frame/frame_floor.h"
#include "runtime/frame/frame_format.h"
#include "runtime/tls/tls_stream.h"

namespace ot {

// Once a frame's header has come, each wait for more of its payload is
// bounded by this, so a peer that stalls inside a frame cannot hold the
// reading thread.
inline constexpr int32_t kFramePayloadWaitMs = 30000;

// Writes the header (the kind cut at 8 bytes, zero-padded, and the payload
// length) and the payload: the frame's first 16 KiB in one write (one TLS
// record), the rest of a longer payload straight from the caller's buffer in
// a second write. True
// when every byte was taken; false at once for a stream that is closed or
// has no session, or a payload longer than a 32-bit length. A failed write
// closes the stream.
bool sendFrame(TlsStream& stream, std::string_view kind, std::span<const uint8_t> payload = {});

// The same, the payload after the first write going in pieces of
// kSentPieceBytes, with tookPiece called after each piece the stream took:
// a sender that must know how far a slow reader has come (the reader took
// bytes since the last call) without waiting for the whole frame.
inline constexpr size_t kSentPieceBytes = 16u << 10;
bool sendFrame(TlsStream& stream, std::string_view kind, std::span<const uint8_t> payload,
               const std::function<void()>& tookPiece);

// Reads one frame: its kind into kind (8 bytes as received) and its payload
// as the result (empty for length 0). timeoutMs (-1: none) bounds each wait
// before a read of the header; payloadWaitMs each wait inside the payload.
// None when the header does not come in time (the stream stays open; it is
// still in step only if no header byte had come), when the stream ends or
// fails (it is closed), or when the announced length is above maxLength or
// the payload stalls (the stream is closed: the frame boundary is lost).
// A length that a peer merely announces costs little: the buffer reserves at
// most 16 MiB of it (address space; its memory is written only as bytes
// come), and past 16 MiB it grows fourfold each time what came fills it, up
// to the announced length, so a peer has to send a quarter of what it makes
// the reader hold.
std::optional<std::vector<uint8_t>> receiveFrame(TlsStream& stream, FrameWord& kind,
                                                 int32_t timeoutMs, uint32_t maxLength,
                                                 int32_t payloadWaitMs = kFramePayloadWaitMs);

// The same with a floor rate in place of a bound on each wait inside the
// frame, as receiveFrameInto below: a frame that falls behind the floor
// closes the stream and sets fellBehind when given.
std::optional<std::vector<uint8_t>> receiveFrame(TlsStream& stream, FrameWord& kind,
                                                 int32_t timeoutMs, uint32_t maxLength,
                                                 const FrameFloor& floor,
                                                 bool* fellBehind = nullptr);

// A frame buffer holding more than this is let go (releaseLargeFrameBuffer)
// rather than kept for the next frame, so one large frame does not keep its
// memory for the life of the link.
inline constexpr size_t kKeptFrameBufferBytes = 32u << 20;

// Gives a buffer's memory back when it holds more than kKeptFrameBufferBytes.
void releaseLargeFrameBuffer(ByteBuffer& buffer);

// A frame buffer's capacity once a payload of `length` bytes was read into
// it (receiveFrameInto, nothing dropped) when it had `capacityBefore`: a
// buffer past kKeptFrameBufferBytes is let go first, and growth, fourfold
// past 16 MiB, stops at the frame's length, so the larger of the two. Its
// memory is what frames wrote, never more than its capacity.
uint64_t frameBufferCapacity(uint64_t capacityBefore, uint64_t length);

// How a frame of one kind is read once its header has come: the longest
// payload its kind may carry, and a field whose values are dropped as they
// arrive, never held (empty: none), such as a filler nobody reads.
struct FrameRule {
  uint32_t maxLength = 0;
  std::string_view droppedField;
  // Asked with the announced length once the header is in, before any of
  // the payload is taken (none: every length up to maxLength); false closes
  // the stream as a length above maxLength does.
  std::function<bool(uint32_t length)> admits;
};
using FrameRules = std::function<FrameRule(const FrameWord& kind)>;

// Reads one frame as receiveFrame does, into the caller's buffer, which
// keeps its memory from frame to frame (up to kKeptFrameBufferBytes): a
// link's frames of a similar size then cost no allocation, no fresh pages
// and no zeroing. The payload is a view of the buffer's first bytes, good
// until the buffer's next use; every byte of it was read from this frame
// (what the buffer's growth adds is left unwritten until a read fills it).
// A ByteBuffer (large_buffer.h): past 2 MiB its memory is a region of its
// own, freed whole when the buffer lets it go.
std::optional<std::span<const uint8_t>> receiveFrameInto(TlsStream& stream, FrameWord& kind,
                                                         int32_t timeoutMs, uint32_t maxLength,
                                                         ByteBuffer& buffer,
                                                         int32_t payloadWaitMs = kFramePayloadWaitMs);

// The same with the rule of the frame's kind: a length above its maxLength
// closes the stream; the values of its dropped field are read and thrown
// away piece by piece, and the payload handed back is the frame's other
// fields (a field that runs past the payload, and fewer than a field
// header's bytes at its end, are kept as they came).
std::optional<std::span<const uint8_t>> receiveFrameInto(TlsStream& stream, FrameWord& kind,
                                                         int32_t timeoutMs, const FrameRules& rules,
                                                         ByteBuffer& buffer,
                                                         int32_t payloadWaitMs = kFramePayloadWaitMs);

// The same with a floor rate in place of a bound on each wait: the first
// byte is waited for as timeoutMs says (-1: a link that may idle between
// frames), and from it the rest of the header and the payload must come at
// the floor's rate (frame_floor.h). A frame that falls behind it closes the
// stream, header or payload, and sets fellBehind when given.
std::optional<std::span<const uint8_t>> receiveFrameInto(TlsStream& stream, FrameWord& kind,
                                                         int32_t timeoutMs, const FrameRules& rules,
                                                         ByteBuffer& buffer,
                                                         const FrameFloor& floor,
                                                         bool* fellBehind = nullptr);

// Reads one frame's header: its kind into kind and its payload length as
// the result, which the caller then reads with a FramePayloadReader into
// memory of its own. None as receiveFrame's header: when it does not come
// in time (the stream stays open), when the stream ends or fails, or when
// the length is above maxLength (the stream is closed).
std::optional<uint32_t> receiveFrameHeader(TlsStream& stream, FrameWord& kind, int32_t timeoutMs,
                                           uint32_t maxLength);
// The same with the header's bytes taken at the pace's rate, which the
// payload's reader then goes on with; a header that falls behind closes the
// stream.
std::optional<uint32_t> receiveFrameHeader(TlsStream& stream, FrameWord& kind, FramePace& pace,
                                           uint32_t maxLength);

// The payload of a frame whose header receiveFrameHeader read, taken piece
// by piece straight into the caller's memory: nothing is buffered here, so
// a length that a peer announces costs only the pieces the caller asks for.
// Each wait for bytes is bounded by payloadWaitMs. A read that runs past
// the payload, or whose bytes do not come, closes the stream (the frame
// boundary is lost). The thread that reads the stream.
class FramePayloadReader {
 public:
  FramePayloadReader(TlsStream& stream, uint32_t length, int32_t payloadWaitMs = kFramePayloadWaitMs)
      : stream_(stream), left_(length), payloadWaitMs_(payloadWaitMs) {}
  // The bytes taken at the pace's rate (frame_floor.h) instead; the pace
  // outlives the reader.
  FramePayloadReader(TlsStream& stream, uint32_t length, FramePace& pace)
      : stream_(stream), left_(length), payloadWaitMs_(-1), pace_(&pace) {}

  uint32_t left() const { return left_; }
  // The next count bytes into bytes; false as above.
  bool read(uint8_t* bytes, uint32_t count);
  // The next count bytes, or every byte left, read and dropped.
  bool drop(uint32_t count);
  bool dropRest() { return drop(left_); }

 private:
  TlsStream& stream_;
  uint32_t left_;
  int32_t payloadWaitMs_;
  FramePace* pace_ = nullptr;
};

// Reads one frame as receiveFrame does, but the whole frame, header and
// payload, must come before the deadline (monotonic microseconds,
// runtime/base/clock.h): the first frame of a link that has not
// authenticated, whose sender could otherwise trickle a byte now and then.
// None when it does not come in time: a header that does not leaves the
// stream open (in step only if no header byte had come), a payload that
// does not closes it.
std::optional<std::vector<uint8_t>> receiveFrameBefore(TlsStream& stream, FrameWord& kind,
                                                       int64_t deadlineMicros,
                                                       uint32_t maxLength);
// The same, the payload due by the deadline and within payloadWithinMs of
// the header's coming too: a reply that may be long in starting (a daemon
// waiting for its device) must still come whole once it has begun.
std::optional<std::vector<uint8_t>> receiveFrameBefore(TlsStream& stream, FrameWord& kind,
                                                       int64_t deadlineMicros, uint32_t maxLength,
                                                       int32_t payloadWithinMs);

}  // namespace ot
