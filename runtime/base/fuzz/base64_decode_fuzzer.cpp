// Drives base64Decode with arbitrary bytes. Whatever it accepts must decode
// to the announced length, and the bytes it gives must read back the same
// from their canonical encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/base/base64.h"

namespace {

std::string canonicalEncoding(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t have = std::min<size_t>(3, bytes.size() - i);
    uint32_t value = uint32_t{bytes[i]} << 16;
    if (have > 1) value |= uint32_t{bytes[i + 1]} << 8;
    if (have > 2) value |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      text.push_back(k <= have ? kAlphabet[(value >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<uint8_t>> bytes = ot::base64Decode(text);
  if (!bytes) return 0;
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (text.size() % 4 != 0 || padding > 2 || bytes->size() != text.size() / 4 * 3 - padding) {
    std::abort();
  }
  if (ot::base64Decode(canonicalEncoding(*bytes)) != bytes) std::abort();
  return 0;
}
