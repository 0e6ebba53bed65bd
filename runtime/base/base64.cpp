#include "runtime/base/base64.h"

#include <array>

namespace ot {
namespace {

constexpr uint8_t kInvalid = 64;

constexpr std::array<uint8_t, 256> makeSymbolValues() {
  std::array<uint8_t, 256> values{};
  values.fill(kInvalid);
  for (int i = 0; i < 26; ++i) {
    values['A' + i] = static_cast<uint8_t>(i);
    values['a' + i] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<uint8_t>(52 + i);
  values['+'] = 62;
  values['/'] = 63;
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
      if (symbol == '=' && k >= 2 && lastGroup) {
        ++padding;
        continue;
      }
      uint8_t symbolValue = kSymbolValues[symbol];
      if (padding > 0 || symbolValue == kInvalid) return std::nullopt;
      value |= symbolValue;
    }
    bytes.push_back(static_cast<uint8_t>(value >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(value >> 8));
    if (padding == 0) bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

}  // namespace ot
