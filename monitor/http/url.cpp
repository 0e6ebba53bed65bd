/*
 * Cuts a URL text with byte scans. Every part is found relative to the authority start, just after
 * the first "://" anywhere. The host stops at the first '/', '?' or ':', and the port and path
 * read on from there. The query ignores the authority and takes the first '?' anywhere, and each
 * call rescans the text.
 */
#include "monitor/http/url.h"

namespace ot {
namespace {

// The end of the host: the first '/', '?' or ':' from the authority start.
size_t hostEnd(const Url& url) {
  const size_t end = url.text().find_first_of("/?:", urlAuthorityStart(url));
  return end == std::string::npos ? url.text().size() : end;
}

}  // namespace

int64_t indexOfText(const Url& url, std::string_view needle, uint32_t start) {
  const std::string& text = url.text();
  // The size comparison comes first, so text.size() - needle.size() cannot wrap around in size_t.
  if (needle.empty() || text.size() < needle.size() || start > text.size() - needle.size()) return -1;
  const size_t at = text.find(needle, start);
  return at == std::string::npos ? -1 : static_cast<int64_t>(at);
}

uint32_t urlAuthorityStart(const Url& url) {
  const int64_t at = indexOfText(url, "://", 0);
  return at < 0 ? 0 : static_cast<uint32_t>(at + 3);
}

std::string urlScheme(const Url& url) {
  const int64_t at = indexOfText(url, "://", 0);
  return at < 0 ? "" : url.text().substr(0, static_cast<size_t>(at));
}

std::string urlHost(const Url& url) {
  const size_t start = urlAuthorityStart(url);
  return url.text().substr(start, hostEnd(url) - start);
}

uint32_t urlPort(const Url& url) {
  const std::string& text = url.text();
  size_t at = hostEnd(url);
  // 0 when the host runs to the end or stops at '/' or '?' rather than ':'.
  if (at == text.size() || text[at] != ':') return 0;
  uint32_t port = 0;
  for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // uint32_t arithmetic wraps modulo 2^32; with no digit after ':' the port stays 0.
    port = port * 10 + static_cast<uint32_t>(text[at] - '0');
  }
  return port;
}

std::string urlPath(const Url& url) {
  const std::string& text = url.text();
  const size_t slash = text.find_first_of("/?", urlAuthorityStart(url));
  if (slash == std::string::npos || text[slash] == '?') return "/";
  const size_t query = text.find('?', slash);
  return text.substr(slash, query == std::string::npos ? std::string::npos : query - slash);
}

std::string urlQuery(const Url& url) {
  const int64_t at = indexOfText(url, "?", 0);
  // The scan starts at 0, so a '?' before "://" also counts.
  return at < 0 ? "" : url.text().substr(static_cast<size_t>(at) + 1);
}

}  // namespace ot
