// Drives base64Decode with arbitrary bytes. Whatever it accepts must decode
// to the announced length, and the bytes it gives must read back the same
// from their encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<uint8_t>> bytes = ot::base64Decode(text);
  if (!bytes) return 0;
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (text.size() % 4 != 0 || padding > 2 || bytes->size() != text.size() / 4 * 3 - padding) {
    std::abort();
  }
  if (ot::base64Decode(ot::base64Encode(bytes->data(), bytes->size())) != bytes) std::abort();
  return 0;
}
