// Environment variables and the home directory, read at the time of each
// call. Callable from any thread; tests set variables before they start
// threads (setenv racing getenv is a data race in glibc).
#pragma once

#include <string>
#include <string_view>

namespace ot {

// Values longer than this read as the empty text.
inline constexpr size_t kEnvironmentValueMax = 4095;

// The variable's value, or "" when it is unset, empty or longer than
// kEnvironmentValueMax bytes. The name is cut at its first NUL.
std::string environmentVariable(std::string_view name);

// HOME when it is not empty, else USERPROFILE (which may be empty).
std::string homeDirectory();

}  // namespace ot
