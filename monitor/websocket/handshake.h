// The server's side of the RFC 6455 opening handshake: when a request is an
// upgrade the feed accepts, the accept value for its key, and the replies.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "monitor/websocket/request_head.h"

namespace ot {

inline constexpr std::string_view kHandshakeRefusal = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
// A well-formed upgrade that the server has no room for, refused before
// the upgrade.
inline constexpr std::string_view kHandshakeBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
    "Retry-After: 5\r\nConnection: close\r\n\r\nfeed full\n";

// Accepted when the request line begins "GET " (case as written), a
// sec-websocket-key header is present (an empty value too) and the upgrade
// header's value is "websocket" in any case, exactly. Nothing else is
// looked at (Connection, version, Host, Origin).
bool isAcceptedUpgrade(std::string_view requestLine, const RequestHeaders& headers);

// The request target: from after "GET " to the next space or the line's end.
std::string requestPath(std::string_view requestLine);

// Base64 of the SHA-1 of the key followed by the RFC 6455 GUID.
std::string webSocketAcceptValue(std::string_view key);

// The 101 reply that carries the accept value of the key.
std::string handshakeAcceptance(std::string_view key);

}  // namespace ot
