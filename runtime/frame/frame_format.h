// The daemon protocol's frame and field layout: constants shared by the
// field codec (frame_fields.h) and the frame reader and writer (frame.h).
// Plain constants; nothing to lock.
//
//   frame:  kind (8 bytes) | payload length n (4, LE) | payload (n bytes)
//   field:  name (8 bytes) | value length m (4, LE)   | value (m bytes)
//
// A kind or name holds the word's bytes, at most 8, zero-padded (no
// terminator when the word has 8 bytes). Fields stand back to back with no
// gap, in any order; readers see the first of a name. Numbers are
// little-endian of 1, 4 or 8 bytes; inside structured values a blob is a
// 4-byte LE length followed by that many bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ot {

inline constexpr size_t kWordBytes = 8;
inline constexpr size_t kLengthBytes = 4;
inline constexpr size_t kFrameHeaderBytes = kWordBytes + kLengthBytes;
inline constexpr size_t kFieldHeaderBytes = kWordBytes + kLengthBytes;

// The longest payload the encoding can carry: its length is 32 bits.
inline constexpr uint32_t kPayloadBytesMax = 0xffffffffu;

// What receiveFrame accepts from a peer that has not authenticated yet (the
// first frame of a link: AUTH or RESULTS, a few hundred bytes), and after.
inline constexpr uint32_t kFrameCapBeforeAuth = 64 * 1024;
inline constexpr uint32_t kFrameCapAfterAuth = kPayloadBytesMax;

// A kind or field name as it travels.
using FrameWord = std::array<uint8_t, kWordBytes>;

}  // namespace ot
