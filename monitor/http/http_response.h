// One reply of the HTTP client, or one failure: a failure is a response with
// status 0 and an error text, never an exception or a log line. A value,
// owned by the caller that received it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/http/url.h"
#include "monitor/net/header_map.h"

namespace ot {

struct HttpResponse {
  explicit HttpResponse(Url url) : url(std::move(url)) {}

  int32_t status = 0;                // 0 when no status was read
  std::optional<std::string> error;  // why the request failed
  HeaderMap headers;                 // lower-case names; duplicates joined by ", "
  std::vector<uint8_t> body;
  Url url;                           // the request that gave this reply

  std::string describe() const;  // "<HttpResponse>(status)"
};

// The header's value by its name in any case; null when absent.
const std::string* responseHeader(const HttpResponse& response, std::string_view name);

// Status 0, the error text, no headers, no body.
HttpResponse failedResponse(const Url& url, std::string error);

}  // namespace ot
