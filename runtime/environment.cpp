/*
 * Reads environment variables as strings, empty when the variable is absent or its value is longer
 * than kEnvironmentValueMax; homeDirectory falls back from HOME to USERPROFILE.
 */
#include "runtime/environment.h"

#include <cstdlib>
#include <cstring>

namespace ot {

std::string environmentVariable(std::string_view name) {
  // The name ends at its first NUL, as getenv would read it.
  std::string key(name.substr(0, name.find('\0')));
  if (key.empty()) return {};
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return {};
  size_t length = std::strlen(value);
  if (length > kEnvironmentValueMax) return {};
  return std::string(value, length);
}

std::string homeDirectory() {
  std::string home = environmentVariable("HOME");
  return home.empty() ? environmentVariable("USERPROFILE") : home;
}

}  // namespace ot
