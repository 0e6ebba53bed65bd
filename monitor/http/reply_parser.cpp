#include "monitor/http/reply_parser.h"

#include <algorithm>
#include <string_view>

#include "monitor/http/http_limits.h"
#include "runtime/base/ascii_lower.h"
#include "runtime/base/trim_blanks.h"

namespace ot {
namespace {

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading decimal digits (at most maxDigits of them) as a wrapping 32-bit value.
uint32_t leadingDecimal(std::string_view text, size_t maxDigits) {
  uint32_t value = 0;
  for (size_t i = 0; i < text.size() && i < maxDigits && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return value;
}

int32_t statusCode(std::string_view statusLine) {
  const size_t space = statusLine.find(' ');
  if (space == std::string_view::npos) return 0;
  return static_cast<int32_t>(leadingDecimal(statusLine.substr(space + 1), 3));
}

// A repeated name grows its value where it stands, so a reply of many
// repeated lines costs time in proportion to its length, not its square.
void addHeader(HeaderMap& headers, std::string name, std::string value) {
  if (std::string* earlier = mapGetMutable(headers, name)) {
    earlier->append(", ").append(value);
    return;
  }
  mapSet(headers, name, std::move(value));
}

}  // namespace

bool decodeChunked(const uint8_t* bytes, uint32_t pos, uint32_t end, std::vector<uint8_t>& body) {
  while (pos < end) {
    uint32_t size = 0;
    int digits = 0;
    for (; pos < end && hexValue(bytes[pos]) >= 0; ++pos, ++digits) {
      // Leading zeros add nothing; a ninth significant digit would wrap the
      // 32-bit size, so that size is refused.
      if (size > (UINT32_MAX >> 4)) return false;
      size = size * 16 + static_cast<uint32_t>(hexValue(bytes[pos]));
    }
    if (digits == 0) return false;
    // Extensions and blanks up to the first CR LF are passed over.
    uint32_t lineEnd = pos;
    while (lineEnd + 1 < end && !(bytes[lineEnd] == '\r' && bytes[lineEnd + 1] == '\n')) ++lineEnd;
    const bool hasLineEnd = lineEnd + 1 < end;
    if (size == 0) return true;
    if (!hasLineEnd) return false;
    const uint64_t dataStart = uint64_t{lineEnd} + 2;
    if (dataStart + size > end) return false;
    body.insert(body.end(), bytes + dataStart, bytes + dataStart + size);
    // The two bytes after the data are skipped whatever they hold.
    pos = static_cast<uint32_t>(std::min<uint64_t>(dataStart + size + 2, end));
  }
  return false;
}

HttpResponse parseHttpResponse(const Url& url, const std::vector<uint8_t>& reply) {
  if (reply.size() > UINT32_MAX) return failedResponse(url, std::string(kReplyTooLarge));
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  const size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return failedResponse(url, "malformed response (no end of headers)");
  HttpResponse response(url);
  const std::string_view head = text.substr(0, headEnd);
  bool statusLine = true;
  for (size_t start = 0; start <= head.size();) {
    const size_t lf = head.find('\n', start);
    const size_t end = lf == std::string_view::npos ? head.size() : lf;
    const std::string_view line = head.substr(start, end - start);
    if (statusLine) {
      const std::string_view trimmed = trimBlanks(line);
      if (!trimmed.starts_with("HTTP/")) return failedResponse(url, "malformed response (no status line)");
      response.status = statusCode(trimmed);
      statusLine = false;
    } else if (auto header = splitHeaderLine(line)) {
      addHeader(response.headers, std::move(header->first), std::move(header->second));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  const uint32_t bodyStart = static_cast<uint32_t>(headEnd + 4);
  const uint32_t replyEnd = static_cast<uint32_t>(reply.size());
  const std::string* coding = responseHeader(response, "Transfer-Encoding");
  if (coding && asciiLower(*coding).find("chunked") != std::string::npos) {
    if (!decodeChunked(reply.data(), bodyStart, replyEnd, response.body)) {
      response.error = "malformed chunked body";
    }
    return response;
  }
  uint32_t length = replyEnd - bodyStart;
  if (const std::string* announced = responseHeader(response, "Content-Length")) {
    length = std::min(length, leadingDecimal(*announced, SIZE_MAX));
  }
  response.body.assign(reply.begin() + bodyStart, reply.begin() + bodyStart + length);
  return response;
}

}  // namespace ot
