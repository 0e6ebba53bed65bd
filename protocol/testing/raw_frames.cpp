#include "protocol/testing/raw_frames.h"

#include "runtime/frame/frame_fields.h"

namespace ot::testing {

PayloadBuilder& PayloadBuilder::field(std::string_view name, std::span<const uint8_t> value) {
  appendField(bytes_, name, value.data(), static_cast<uint32_t>(value.size()));
  return *this;
}

PayloadBuilder& PayloadBuilder::text(std::string_view name, std::string_view value) {
  return field(name, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

PayloadBuilder& PayloadBuilder::u8(std::string_view name, uint8_t value) {
  return field(name, std::span(&value, 1));
}

PayloadBuilder& PayloadBuilder::u32(std::string_view name, uint32_t value) {
  return field(name, le32(value));
}

PayloadBuilder& PayloadBuilder::u64(std::string_view name, uint64_t value) {
  return field(name, le64(value));
}

PayloadBuilder& PayloadBuilder::lyingField(std::string_view name, uint32_t declaredLength,
                                           std::span<const uint8_t> value) {
  appendFieldName(bytes_, name);
  appendU32(bytes_, declaredLength);
  return raw(value);
}

PayloadBuilder& PayloadBuilder::raw(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes frameHeader(std::string_view kind, uint32_t declaredLength) {
  Bytes header;
  appendFieldName(header, kind);
  appendU32(header, declaredLength);
  return header;
}

Bytes frameBytes(std::string_view kind, std::span<const uint8_t> payload) {
  return join({frameHeader(kind, static_cast<uint32_t>(payload.size())), payload});
}

Bytes le32(uint32_t value) {
  Bytes bytes;
  appendU32(bytes, value);
  return bytes;
}

Bytes le64(uint64_t value) {
  Bytes bytes;
  appendU64(bytes, value);
  return bytes;
}

Bytes join(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes bytes;
  for (std::span<const uint8_t> part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

}  // namespace ot::testing
