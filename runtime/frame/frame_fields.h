// Field encoding of daemon-protocol payloads and of the structured values
// inside them: writers that append to a byte buffer, bounded readers, and
// field lookup on a received payload. Layout: frame_format.h.
//
// Pure functions on the caller's buffers; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/frame/frame_format.h"

namespace ot {

// --- Writers. Words and texts end at their first NUL byte, as they did as
// NUL-terminated texts on the other end of the protocol.

void appendU32(std::vector<uint8_t>& data, uint32_t value);
void appendU64(std::vector<uint8_t>& data, uint64_t value);
// appendU32 of the count, then the bytes.
void appendBlob(std::vector<uint8_t>& data, const void* bytes, uint32_t count);
void appendTextBlob(std::vector<uint8_t>& data, std::string_view text);
// The word's bytes up to 8, then zero bytes up to 8 in all.
void appendFieldName(std::vector<uint8_t>& data, std::string_view word);
void appendField(std::vector<uint8_t>& data, std::string_view name, const void* bytes,
                 uint32_t count);
void appendTextField(std::vector<uint8_t>& data, std::string_view name, std::string_view text);
// Number fields: the value's 1, 4 or 8 little-endian bytes as the value.
void appendByteField(std::vector<uint8_t>& data, std::string_view name, uint8_t value);
void appendU32Field(std::vector<uint8_t>& data, std::string_view name, uint32_t value);
void appendU64Field(std::vector<uint8_t>& data, std::string_view name, uint64_t value);

// --- Readers of structured values. Each reads at the offset and advances it
// by what it consumed; when the value would run past the end of the bytes it
// answers none and leaves the offset as it was.

std::optional<uint32_t> readU32(std::span<const uint8_t> bytes, uint32_t& offset);
std::optional<uint64_t> readU64(std::span<const uint8_t> bytes, uint32_t& offset);
// The n bytes after a 4-byte length n, as a view into bytes.
std::optional<std::span<const uint8_t>> readBlob(std::span<const uint8_t> bytes, uint32_t& offset);
// readBlob as a text; NUL bytes inside stay part of it.
std::optional<std::string> readTextBlob(std::span<const uint8_t> bytes, uint32_t& offset);

// --- Field access on a received payload. An empty payload (or none, through
// payloadBytes) holds no field.

// True when the word's bytes (up to its first NUL, at most 8) equal the
// stored bytes at the same places and every stored byte after them is zero.
bool fieldNameIs(std::span<const uint8_t, kWordBytes> stored, std::string_view word);

// The value of the first field of that name. The walk stops at a field whose
// value would run past the payload: it and every field after it are hidden.
// Fewer than 12 trailing bytes are ignored.
std::optional<std::span<const uint8_t>> findField(std::span<const uint8_t> payload,
                                                  std::string_view name);

// The value's first 1, 4 or 8 bytes (little-endian); the default when the
// field is absent or its value is shorter. Longer values are cut.
uint8_t fieldByte(std::span<const uint8_t> payload, std::string_view name, uint8_t fallback);
uint32_t fieldU32(std::span<const uint8_t> payload, std::string_view name, uint32_t fallback);
uint64_t fieldU64(std::span<const uint8_t> payload, std::string_view name, uint64_t fallback);
// Copies of the whole value (empty for an empty value); none when absent.
std::optional<std::string> fieldText(std::span<const uint8_t> payload, std::string_view name);
std::optional<std::vector<uint8_t>> fieldBytes(std::span<const uint8_t> payload,
                                               std::string_view name);

// The bytes of a received payload, or none for no payload.
inline std::span<const uint8_t> payloadBytes(const std::optional<std::vector<uint8_t>>& payload) {
  return payload ? std::span<const uint8_t>(*payload) : std::span<const uint8_t>();
}

}  // namespace ot
