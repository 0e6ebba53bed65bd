// Where a redirect goes: a Location value resolved against the request's
// URL the client's own way (not RFC 3986: "//x" is a path, the base query is
// dropped, "." and ".." stay). A pure function, callable from any thread.
#pragma once

#include <string_view>

#include "monitor/http/url.h"

namespace ot {

// An absolute "http://" or "https://" location (any case) as it is; a
// location beginning "/" after the base's scheme and authority; anything
// else after the base's path up to its last '/'.
Url resolveLocation(const Url& base, std::string_view location);

}  // namespace ot
