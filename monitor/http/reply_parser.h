// Parsing of one whole HTTP/1.1 reply as the client received it: the status
// line, the headers, and a plain, Content-Length-capped or chunked body.
// Pure functions over bytes from the network, callable from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "monitor/http/http_response.h"

namespace ot {

// The response in these bytes: "malformed response (no end of headers)"
// without a CR LF CR LF, "malformed response (no status line)" when the
// first line does not begin "HTTP/", "malformed chunked body" (status,
// headers and the chunks so far kept) when a chunked body breaks off.
HttpResponse parseHttpResponse(const Url& url, const std::vector<uint8_t>& reply);

// Appends the chunks of bytes [pos, end) to body; true when the zero-size
// chunk was reached. A size without a hex digit, of more than 8 hex digits,
// or running past end is malformed (false).
bool decodeChunked(const uint8_t* bytes, uint32_t pos, uint32_t end, std::vector<uint8_t>& body);

}  // namespace ot
