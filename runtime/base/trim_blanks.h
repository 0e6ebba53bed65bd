// Trimming of line texts read from the system's own files (settings stores,
// the TLS library's search list). A pure function, callable from any thread.
#pragma once

#include <string_view>

namespace ot {

// The text without leading and trailing spaces, tabs, CRs and LFs.
inline std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace ot
