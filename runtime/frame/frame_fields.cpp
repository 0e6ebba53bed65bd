#include "runtime/frame/frame_fields.h"

#include <cstring>

#include "runtime/base/little_endian.h"
#include "runtime/base/until_nul.h"

namespace ot {
namespace {

std::string_view wordOf(std::string_view word) {
  return untilNul(word).substr(0, kWordBytes);
}

void storeLittleEndian(std::vector<uint8_t>& data, uint64_t value, size_t width) {
  uint8_t bytes[8];
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  data.insert(data.end(), bytes, bytes + width);
}

void appendBytes(std::vector<uint8_t>& data, const void* bytes, size_t count) {
  if (count == 0) return;
  const auto* first = static_cast<const uint8_t*>(bytes);
  data.insert(data.end(), first, first + count);
}

// The bytes [offset, offset + width) when they lie inside; the end is
// computed in 64 bits so that no offset or length wraps around.
std::optional<std::span<const uint8_t>> take(std::span<const uint8_t> bytes, uint64_t offset,
                                             uint64_t width) {
  if (offset > bytes.size() || width > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(width));
}

template <typename T>
std::optional<T> readNumber(std::span<const uint8_t> bytes, uint32_t& offset) {
  auto at = take(bytes, offset, sizeof(T));
  if (!at) return std::nullopt;
  offset += sizeof(T);
  return loadLittleEndian<T>(at->data());
}

template <typename T>
T fieldNumber(std::span<const uint8_t> payload, std::string_view name, T fallback) {
  auto value = findField(payload, name);
  if (!value || value->size() < sizeof(T)) return fallback;
  return loadLittleEndian<T>(value->data());
}

}  // namespace

void appendU32(std::vector<uint8_t>& data, uint32_t value) { storeLittleEndian(data, value, 4); }

void appendU64(std::vector<uint8_t>& data, uint64_t value) { storeLittleEndian(data, value, 8); }

void appendBlob(std::vector<uint8_t>& data, const void* bytes, uint32_t count) {
  appendU32(data, count);
  appendBytes(data, bytes, count);
}

void appendTextBlob(std::vector<uint8_t>& data, std::string_view text) {
  text = untilNul(text);
  appendBlob(data, text.data(), static_cast<uint32_t>(text.size()));
}

void appendFieldName(std::vector<uint8_t>& data, std::string_view word) {
  word = wordOf(word);
  appendBytes(data, word.data(), word.size());
  data.insert(data.end(), kWordBytes - word.size(), uint8_t{0});
}

void appendField(std::vector<uint8_t>& data, std::string_view name, const void* bytes,
                 uint32_t count) {
  appendFieldName(data, name);
  appendBlob(data, bytes, count);
}

void appendTextField(std::vector<uint8_t>& data, std::string_view name, std::string_view text) {
  text = untilNul(text);
  appendField(data, name, text.data(), static_cast<uint32_t>(text.size()));
}

void appendByteField(std::vector<uint8_t>& data, std::string_view name, uint8_t value) {
  appendField(data, name, &value, 1);
}

void appendU32Field(std::vector<uint8_t>& data, std::string_view name, uint32_t value) {
  appendFieldName(data, name);
  appendU32(data, 4);
  appendU32(data, value);
}

void appendU64Field(std::vector<uint8_t>& data, std::string_view name, uint64_t value) {
  appendFieldName(data, name);
  appendU32(data, 8);
  appendU64(data, value);
}

std::optional<uint32_t> readU32(std::span<const uint8_t> bytes, uint32_t& offset) {
  return readNumber<uint32_t>(bytes, offset);
}

std::optional<uint64_t> readU64(std::span<const uint8_t> bytes, uint32_t& offset) {
  return readNumber<uint64_t>(bytes, offset);
}

std::optional<std::span<const uint8_t>> readBlob(std::span<const uint8_t> bytes,
                                                 uint32_t& offset) {
  uint32_t at = offset;
  auto length = readU32(bytes, at);
  if (!length) return std::nullopt;
  auto body = take(bytes, at, *length);
  if (!body) return std::nullopt;
  offset = at + *length;
  return body;
}

std::optional<std::string> readTextBlob(std::span<const uint8_t> bytes, uint32_t& offset) {
  auto body = readBlob(bytes, offset);
  if (!body) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(body->data()), body->size());
}

bool fieldNameIs(std::span<const uint8_t, kWordBytes> stored, std::string_view word) {
  word = wordOf(word);
  if (!word.empty() && std::memcmp(stored.data(), word.data(), word.size()) != 0) return false;
  for (size_t i = word.size(); i < kWordBytes; ++i)
    if (stored[i] != 0) return false;
  return true;
}

std::optional<std::span<const uint8_t>> findField(std::span<const uint8_t> payload,
                                                  std::string_view name) {
  uint64_t position = 0;
  while (auto header = take(payload, position, kFieldHeaderBytes)) {
    uint64_t length = loadLittleEndian<uint32_t>(header->data() + kWordBytes);
    auto value = take(payload, position + kFieldHeaderBytes, length);
    if (!value) return std::nullopt;  // runs past the payload: hides the rest
    if (fieldNameIs(header->first<kWordBytes>(), name)) return value;
    position += kFieldHeaderBytes + length;
  }
  return std::nullopt;
}

uint8_t fieldByte(std::span<const uint8_t> payload, std::string_view name, uint8_t fallback) {
  return fieldNumber<uint8_t>(payload, name, fallback);
}

uint32_t fieldU32(std::span<const uint8_t> payload, std::string_view name, uint32_t fallback) {
  return fieldNumber<uint32_t>(payload, name, fallback);
}

uint64_t fieldU64(std::span<const uint8_t> payload, std::string_view name, uint64_t fallback) {
  return fieldNumber<uint64_t>(payload, name, fallback);
}

std::optional<std::string> fieldText(std::span<const uint8_t> payload, std::string_view name) {
  auto value = findField(payload, name);
  if (!value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value->data()), value->size());
}

std::optional<std::vector<uint8_t>> fieldBytes(std::span<const uint8_t> payload,
                                               std::string_view name) {
  auto value = findField(payload, name);
  if (!value) return std::nullopt;
  return std::vector<uint8_t>(value->begin(), value->end());
}

}  // namespace ot
