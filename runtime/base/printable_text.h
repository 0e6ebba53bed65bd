// Texts that peers send, made harmless before they reach a log line: a
// block name or a version text could otherwise carry line feeds that forge
// whole lines, or escape sequences for the terminal that shows the log. A
// pure function, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ot {

// The text with every control byte (below 0x20, and 0x7F) turned into '?',
// cut after maxBytes bytes with "..." marking the cut. Other bytes, UTF-8
// included, are kept as they are.
inline std::string printableText(std::string_view text,
                                 size_t maxBytes = std::string_view::npos) {
  const bool cut = text.size() > maxBytes;
  std::string out(cut ? text.substr(0, maxBytes) : text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (cut) out += "...";
  return out;
}

}  // namespace ot
