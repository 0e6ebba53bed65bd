// Base64 of RFC 4648 section 4 (the standard alphabet, "=" padding): strict
// decoding turns the body of a PEM certificate file into its DER bytes, and
// encoding gives the monitor's WebSocket accept value. Pure functions,
// callable from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

// The decoded bytes, or none when the text is not strict Base64: a length
// that is not a multiple of 4, any byte outside the alphabet (blanks and line
// breaks included), "=" anywhere but the last one or two places, or a symbol
// after "=". The bits that a padded group leaves over are not looked at.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// The symbol of a 6-bit value (only its low 6 bits count).
char base64Symbol(uint8_t value);

// The padded Base64 text of the bytes, without line breaks; "" for none.
std::string base64Encode(const void* bytes, size_t length);

}  // namespace ot
