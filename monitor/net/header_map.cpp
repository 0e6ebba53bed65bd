/*
 * Cuts header lines into a lower-cased name and a value, and lowers names the same way on lookup,
 * so lookups match in any case.
 */
#include "monitor/net/header_map.h"

#include "runtime/base/ascii_lower.h"
#include "runtime/base/trim_blanks.h"

namespace ot {

std::optional<std::pair<std::string, std::string>> splitHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{asciiLower(trimBlanks(line.substr(0, colon))),
                   std::string(trimBlanks(line.substr(colon + 1)))};
}

const std::string* findHeader(const HeaderMap& headers, std::string_view name) {
  return mapGet(headers, asciiLower(name));
}

}  // namespace ot
