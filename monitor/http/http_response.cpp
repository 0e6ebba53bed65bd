/*
 * Gives a response its text form and its header lookup. failedResponse builds the status-0 shape
 * that client failures take, and responseHeader defers to findHeader over the stored map.
 */
#include "monitor/http/http_response.h"

#include <cstdio>

namespace ot {

std::string HttpResponse::describe() const {
  char text[40];
  snprintf(text, sizeof text, "<HttpResponse>(%d)", static_cast<int16_t>(status));
  return text;
}

const std::string* responseHeader(const HttpResponse& response, std::string_view name) {
  return findHeader(response.headers, name);
}

HttpResponse failedResponse(const Url& url, std::string error) {
  HttpResponse response(url);
  response.error = std::move(error);
  return response;
}

}  // namespace ot
