// Strict Base64 decoding (the standard alphabet, "=" padding only at the very
// end): turns the body of a PEM certificate file into its DER bytes.
// A pure function, callable from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ot {

// The decoded bytes, or none when the text is not strict Base64: a length
// that is not a multiple of 4, any byte outside the alphabet (blanks and line
// breaks included), "=" anywhere but the last one or two places, or a symbol
// after "=". The bits that a padded group leaves over are not looked at.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace ot
