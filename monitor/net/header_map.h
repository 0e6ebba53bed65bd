// HTTP header lines as the monitor's servers and client keep them: values by
// ASCII lower-case name, in the order the names first came. Pure code; a map
// belongs to the one request or reply that holds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/base/ordered_map.h"

namespace ot {

using HeaderMap = Map<std::string>;

// A line cut at its first ':': the name with blanks (space, tab, CR, LF)
// trimmed at both ends and lower-cased, the value trimmed the same way;
// none for a line without ':'.
std::optional<std::pair<std::string, std::string>> splitHeaderLine(std::string_view line);

// The value under the name, looked up in any case; null when absent.
const std::string* findHeader(const HeaderMap& headers, std::string_view name);

}  // namespace ot
