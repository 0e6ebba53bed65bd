// The monitor's HTTP/1.1 client: a blocking GET, one connection per request
// with "Connection: close", the reply read to the peer's close, up to five
// redirects followed. https runs over an installed secure layer; none ships,
// so https fails with its text until one is installed. Nothing in the
// monitor's own flow calls it. Callable from any thread; concurrent calls
// share only the installed layer (under its own lock) and httpLimits().
#pragma once

#include <memory>

#include "monitor/http/http_response.h"
#include "monitor/http/url.h"
#include "monitor/net/secure_layer.h"

namespace ot {

// Installs the layer that https requests use (none removes it).
void setSecureLayer(std::shared_ptr<SecureLayer> layer);

// One request, no redirect followed. Failures, in the order they are
// checked: "invalid URL" (a byte <= 0x20 or 0x7F in the URL), "unsupported
// scheme '<s>'", "https needs a TLS layer (Http.setSecureLayer)", "no host
// in URL", the connect and TLS texts of http_socket.h, "send failed",
// "reply too large", the parse texts of reply_parser.h, and "receive failed
// or timed out" when a receive failed before a status was parsed.
HttpResponse httpGetOnce(const Url& url);

// httpGetOnce, following 301, 302, 303, 307 and 308 replies that carry a
// Location; a sixth redirect gives "too many redirects" for the first URL.
HttpResponse httpGet(const Url& url);

}  // namespace ot
