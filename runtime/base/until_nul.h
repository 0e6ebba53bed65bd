// Texts that reach the system's C interfaces (paths, environment names, host
// names, log lines) end at their first NUL byte, as those interfaces read
// them. A pure function, callable from any thread.
#pragma once

#include <string_view>

namespace ot {

// The bytes before the first NUL; the whole text when it holds none.
inline std::string_view untilNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace ot
