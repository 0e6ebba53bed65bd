/*
 * Decides whether an opening request is an upgrade the server takes, and builds the 101 reply for
 * it. The reply's accept value comes from hashing the client's key with the fixed GUID and
 * base64-encoding the digest, so the client can check that the server read its key.
 */
#include "monitor/websocket/handshake.h"

#include "monitor/websocket/sha1.h"
#include "runtime/base/ascii_lower.h"
#include "runtime/base/base64.h"

namespace ot {
namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

bool isAcceptedUpgrade(std::string_view requestLine, const RequestHeaders& headers) {
  // Looked up once because its value is both tested for presence and lower-cased for the
  // comparison.
  const std::string* upgrade = findHeader(headers, "upgrade");
  return requestLine.starts_with("GET ") && findHeader(headers, "sec-websocket-key") != nullptr &&
         upgrade != nullptr && asciiLower(*upgrade) == "websocket";
}

std::string requestPath(std::string_view requestLine) {
  // "GET " alone, or anything shorter, has no target, so the path is empty.
  if (requestLine.size() <= 4) return "";
  const std::string_view target = requestLine.substr(4);
  // With no later space, find gives npos and substr takes the rest of the line.
  return std::string(target.substr(0, target.find(' ')));
}

std::string webSocketAcceptValue(std::string_view key) {
  std::string keyed(key);
  keyed += kWebSocketGuid;
  const Sha1Digest digest = sha1(keyed.data(), keyed.size());
  return base64Encode(digest.data(), digest.size());
}

std::string handshakeAcceptance(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + webSocketAcceptValue(key) + "\r\n\r\n";
}

}  // namespace ot
