// Drives the URL scanner with arbitrary texts, and resolves the text as a
// Location against a fixed base and the fixed base against it. Every part
// must be a piece of the text where the scans say it starts, the path must
// begin with '/', and nothing may read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/http/location.h"
#include "monitor/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ot::Url url(text);
  const uint32_t authority = ot::urlAuthorityStart(url);
  const std::string scheme = ot::urlScheme(url);
  const std::string host = ot::urlHost(url);
  const std::string path = ot::urlPath(url);
  const std::string query = ot::urlQuery(url);
  (void)ot::urlPort(url);
  if (authority > size || text.compare(0, scheme.size(), scheme) != 0) std::abort();
  if (authority != 0 && authority != scheme.size() + 3) std::abort();
  if (text.compare(authority, host.size(), host) != 0) std::abort();
  if (path.empty() || path[0] != '/') std::abort();
  if (!query.empty() && !text.ends_with(query)) std::abort();
  if (size > 0) (void)ot::indexOfText(url, text.substr(size / 2), data[0]);
  (void)ot::resolveLocation(ot::Url("http://h:81/a/b?q"), text);
  (void)ot::resolveLocation(url, "x/y");
  return 0;
}
