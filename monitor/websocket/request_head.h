// The opening request of a WebSocket handshake, read the way the feed's
// server reads it: byte by byte up to CR LF CR LF, at most 16384 bytes, then
// cut into its request line and headers (names lower-cased, a later
// duplicate replacing the earlier). Pure code over a byte source; the feed's
// accept thread drives it, the fuzzer too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/net/header_map.h"

namespace ot {

// The longest head read, its final CR LF CR LF included.
inline constexpr size_t kMaxRequestHead = 16384;

using RequestHeaders = HeaderMap;

// Reads bytes from nextByte (false: no byte came) until the head ends.
// None when a byte does not come or the head would pass kMaxRequestHead.
std::optional<std::string> readHeadBytes(const std::function<bool(uint8_t&)>& nextByte);

// Cuts a head into lines: each runs to its next CR, and the byte after that
// CR is skipped unseen; an empty line ends the head. Stores every later line
// that holds a ':' in headers and returns the first line.
std::string splitRequestHead(std::string_view head, RequestHeaders& headers);

}  // namespace ot
