/*
 * Decodes and encodes standard Base64 through a compile-time table that maps each byte to its
 * 6-bit value or to an invalid mark, working four symbols at a time through a 24-bit value.
 */
#include "runtime/base/base64.h"

#include <algorithm>
#include <array>

namespace ot {
namespace {

// 64 lies outside every 6-bit value, so it marks each byte not in the alphabet, "=" included.
constexpr uint8_t kInvalid = 64;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> makeSymbolValues() {
  std::array<uint8_t, 256> values{};
  values.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(kAlphabet[i])] = i;
  return values;
}

constexpr std::array<uint8_t, 256> kSymbolValues = makeSymbolValues();

}  // namespace

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    bool lastGroup = group + 4 == text.size();
    uint32_t value = 0;
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      uint8_t symbol = static_cast<uint8_t>(text[group + k]);
      value <<= 6;
      // Every symbol shifts in six bits, padding too, so the real bits keep their place; "="
      // counts only in the last two places of the final group, and a real symbol after it fails
      // the padding check below.
      if (symbol == '=' && k >= 2 && lastGroup) {
        ++padding;
        continue;
      }
      uint8_t symbolValue = kSymbolValues[symbol];
      if (padding > 0 || symbolValue == kInvalid) return std::nullopt;
      value |= symbolValue;
    }
    bytes.push_back(static_cast<uint8_t>(value >> 16));
    // One "=" leaves two bytes, two leave one.
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(value >> 8));
    if (padding == 0) bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

char base64Symbol(uint8_t value) { return kAlphabet[value & 63]; }

std::string base64Encode(const void* bytes, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  std::string text;
  text.reserve((length + 2) / 3 * 4);
  for (size_t at = 0; at < length; at += 3) {
    const size_t have = std::min<size_t>(3, length - at);
    uint32_t group = uint32_t{in[at]} << 16;
    if (have > 1) group |= uint32_t{in[at + 1]} << 8;
    if (have > 2) group |= in[at + 2];
    // have bytes give have + 1 symbols; "=" fills the group to four.
    for (size_t k = 0; k < 4; ++k) {
      text.push_back(k <= have ? base64Symbol(static_cast<uint8_t>(group >> (18 - 6 * k))) : '=');
    }
  }
  return text;
}

}  // namespace ot
