// Writes arbitrary bytes as a JSON string: the result must always parse as
// one JSON string (so it is valid UTF-8). For a text of plain bytes (no
// control byte, quote or backslash) the result must be the text itself in
// quotes exactly when the text is well-formed UTF-8, as a second parser
// (nlohmann's) judges it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "monitor/feed/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  ot::appendJsonString(out, text);
  const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string()) std::abort();
  bool plain = true;
  for (const char c : text) plain = plain && static_cast<uint8_t>(c) >= 0x20 && c != '"' && c != '\\';
  if (!plain) return 0;
  const std::string quoted = "\"" + std::string(text) + "\"";
  const bool wellFormed = !nlohmann::json::parse(quoted, nullptr, false).is_discarded();
  if (wellFormed != (out == quoted)) std::abort();
  return 0;
}
