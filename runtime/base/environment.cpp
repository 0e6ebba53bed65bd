#include "runtime/base/environment.h"

#include <cstdlib>
#include <cstring>

#include "runtime/base/until_nul.h"

namespace ot {

std::string environmentVariable(std::string_view name) {
  std::string key(untilNul(name));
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
