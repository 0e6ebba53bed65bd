#include "monitor/http/location.h"

#include <string>

#include "runtime/base/ascii_lower.h"

namespace ot {

Url resolveLocation(const Url& base, std::string_view location) {
  const std::string lower = asciiLower(location);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return Url(std::string(location));
  std::string resolved = urlScheme(base) + "://" + urlHost(base);
  if (const uint32_t port = urlPort(base); port != 0) resolved += ":" + std::to_string(port);
  if (location.starts_with("/")) return Url(resolved + std::string(location));
  const std::string path = urlPath(base);
  return Url(resolved + path.substr(0, path.rfind('/') + 1) + std::string(location));
}

}  // namespace ot
