// ASCII lower case for protocol words that match in any case (header names,
// URL schemes): only A to Z change, every other byte passes as it is. A pure
// function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ot {

inline std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace ot
