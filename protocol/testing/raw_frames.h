// Test helper: raw builders for payloads and frames as a peer may send them,
// well-formed or not (lying lengths, fields cut short, headers alone), for
// the scripted peer and for decoder tables. Values only; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ot::testing {

using Bytes = std::vector<uint8_t>;

// Appends fields exactly as told, whatever the catalogue says of them.
class PayloadBuilder {
 public:
  PayloadBuilder& field(std::string_view name, std::span<const uint8_t> value);
  PayloadBuilder& text(std::string_view name, std::string_view value);
  PayloadBuilder& u8(std::string_view name, uint8_t value);
  PayloadBuilder& u32(std::string_view name, uint32_t value);
  PayloadBuilder& u64(std::string_view name, uint64_t value);
  // A field whose length says `declaredLength` but which carries `value`.
  PayloadBuilder& lyingField(std::string_view name, uint32_t declaredLength,
                             std::span<const uint8_t> value);
  // Any bytes, as they are.
  PayloadBuilder& raw(std::span<const uint8_t> bytes);

  const Bytes& bytes() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }  // NOLINT: a payload is bytes

 private:
  Bytes bytes_;
};

// A frame header: the kind's 8 bytes and a payload length, which may lie.
Bytes frameHeader(std::string_view kind, uint32_t declaredLength);
// A whole frame: the header with the payload's true length, then the payload.
Bytes frameBytes(std::string_view kind, std::span<const uint8_t> payload);

// Little-endian bytes of a number, for building records by hand.
Bytes le32(uint32_t value);
Bytes le64(uint64_t value);
// The concatenation of byte strings.
Bytes join(std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace ot::testing
