// URL parts for the monitor's HTTP client: plain byte scans over one URL
// text that cut it into scheme, host, port, path and query. No percent
// decoding, user information, IPv6 literals or fragments, and letter case is
// kept; the rules at the edges are exact, since the request line, the Host
// header and redirects are built from them. Values, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ot {

class Url {
 public:
  explicit Url(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The first position at or after start where the needle occurs, or -1 (also
// for an empty needle, a needle longer than the text, or a start past the
// last place it could fit).
int64_t indexOfText(const Url& url, std::string_view needle, uint32_t start);

// Just after the first "://" anywhere in the text, else 0.
uint32_t urlAuthorityStart(const Url& url);

// The bytes before the first "://", or "".
std::string urlScheme(const Url& url);

// From the authority start to the first '/', '?' or ':'; possibly "".
std::string urlHost(const Url& url);

// The decimal digits after the ':' that ends the host, wrapping modulo 2^32;
// 0 when no port is written (or no digit follows the ':').
uint32_t urlPort(const Url& url);

// From the first '/' after the authority start up to the first '?' after
// it; "/" when the scan meets '?' or the end first.
std::string urlPath(const Url& url);

// Everything after the first '?' anywhere in the text, or "".
std::string urlQuery(const Url& url);

}  // namespace ot
