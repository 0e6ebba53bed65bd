/*
 * Makes a single HTTP/1.1 GET over an HttpSocket, optionally wrapped by a TLS layer that is
 * installed process-wide. It reads the reply until the peer closes, with a size limit, and then
 * parses it. httpGet repeats httpGetOnce to follow redirects, up to a fixed count.
 */
#include "monitor/http/http_client.h"

#include <mutex>
#include <string>
#include <vector>

#include "monitor/http/http_limits.h"
#include "monitor/http/http_socket.h"
#include "monitor/http/location.h"
#include "monitor/http/reply_parser.h"
#include "runtime/base/ascii_lower.h"

namespace ot {
namespace {

constexpr uint32_t kReceiveBuffer = 8192;
constexpr int kMostRedirects = 5;

std::mutex secureLayerLock;
// Set by setSecureLayer and read by every https request, possibly from many threads.
std::shared_ptr<SecureLayer> installedSecureLayer;  // guarded by secureLayerLock

std::shared_ptr<SecureLayer> secureLayer() {
  std::lock_guard<std::mutex> hold(secureLayerLock);
  // The pointer is returned by copy, so a request keeps its layer alive even if setSecureLayer
  // swaps in another one midway.
  return installedSecureLayer;
}

// Control bytes and spaces would split the request line or the Host header.
bool isRequestSafe(const std::string& text) {
  for (unsigned char c : text) {
    // Comparing as unsigned char keeps bytes at or above 0x80 from looking negative. Those bytes
    // pass, while space and DEL are rejected.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string requestText(const Url& url, const std::string& host) {
  std::string request = "GET " + urlPath(url);
  if (const std::string query = urlQuery(url); !query.empty()) request += "?" + query;
  request += " HTTP/1.1\r\nHost: " + host;
  // Written whenever the URL writes a port, the default one too.
  if (const uint32_t port = urlPort(url); port != 0) request += ":" + std::to_string(port);
  // Connection: close lets the receive loop treat the peer's close as the end of the reply.
  return request + "\r\nUser-Agent: otk-http\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

bool isFollowedRedirect(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void setSecureLayer(std::shared_ptr<SecureLayer> layer) {
  std::lock_guard<std::mutex> hold(secureLayerLock);
  installedSecureLayer = std::move(layer);
}

HttpResponse httpGetOnce(const Url& url) {
  // The whole URL text is checked, because the path, query and host all go into the request
  // verbatim.
  if (!isRequestSafe(url.text())) return failedResponse(url, "invalid URL");
  const std::string scheme = asciiLower(urlScheme(url));
  const bool secure = scheme == "https";
  if (!secure && scheme != "http") return failedResponse(url, "unsupported scheme '" + scheme + "'");
  const std::shared_ptr<SecureLayer> layer = secure ? secureLayer() : nullptr;
  if (secure && !layer) return failedResponse(url, "https needs a TLS layer (Http.setSecureLayer)");
  const std::string host = urlHost(url);
  if (host.empty()) return failedResponse(url, "no host in URL");
  uint32_t port = urlPort(url);
  // A port of 0 means the URL gave none, so the scheme's default port is used.
  if (port == 0) port = secure ? 443 : 80;

  HttpSocket socket;
  if (!httpConnect(socket, host, port)) return failedResponse(url, *socket.error);
  if (secure && !httpStartTls(socket, *layer, host)) {
    httpClose(socket);
    return failedResponse(url, *socket.error);
  }
  const std::string request = requestText(url, host);
  if (!httpSend(socket, request.data(), static_cast<uint32_t>(request.size()))) {
    httpClose(socket);
    return failedResponse(url, "send failed");
  }
  const uint32_t maxReply = httpLimits().maxReplyBytes;
  std::vector<uint8_t> reply;
  std::vector<uint8_t> buffer(kReceiveBuffer);
  bool receiveFailed = false;
  for (;;) {
    const int32_t got = httpReceive(socket, buffer.data(), kReceiveBuffer);
    if (got == 0) break;
    if (got < 0) {
      receiveFailed = true;
      break;
    }
    // The sum is taken in 64 bits so that it cannot wrap. A reply over the limit is dropped
    // entirely rather than truncated.
    if (static_cast<uint64_t>(reply.size()) + static_cast<uint32_t>(got) > maxReply) {
      httpClose(socket);
      return failedResponse(url, std::string(kReplyTooLarge));
    }
    reply.insert(reply.end(), buffer.begin(), buffer.begin() + got);
  }
  httpClose(socket);
  HttpResponse response = parseHttpResponse(url, reply);
  // A receive failure is reported only if the bytes already received parse into no status and no
  // error of their own.
  if (receiveFailed && response.status == 0 && !response.error) {
    response.error = "receive failed or timed out";
  }
  return response;
}

HttpResponse httpGet(const Url& url) {
  Url current = url;
  for (int redirects = 0;;) {
    HttpResponse response = httpGetOnce(current);
    // Any other status, including the 0 of a failed request, ends the loop and is returned as it
    // is.
    if (!isFollowedRedirect(response.status)) return response;
    const std::string* location = responseHeader(response, "Location");
    if (location == nullptr) return response;
    Url next = resolveLocation(current, *location);
    // The count is checked after a Location is resolved, so a chain of five redirects is followed
    // and the sixth fails. The failure is reported against the first URL.
    if (++redirects > kMostRedirects) return failedResponse(url, "too many redirects");
    current = std::move(next);
  }
}

}  // namespace ot
