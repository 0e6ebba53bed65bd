#include "monitor/websocket/websocket_server.h"

#include <cstdio>
#include <vector>

#include "monitor/net/deadline.h"
#include "monitor/net/paced_accept.h"
#include "monitor/websocket/frame.h"
#include "monitor/websocket/handshake.h"
#include "runtime/base/secure_random.h"

namespace ot {

WebSocket::~WebSocket() {
  if (open) transportClose(transport);
}

std::string WebSocket::describe() const {
  char text[64];
  snprintf(text, sizeof text, "<WebSocket>(%d, %d, 0, %u, 0, 0)", masksFrames ? 1 : 0, open ? 1 : 0,
           unsigned{closeCode});
  return text;
}

std::unique_ptr<WebSocketServer> listenWebSocket(uint16_t port) {
  SocketRef listener = listenSocket(port);
  if (!listener) return nullptr;
  auto server = std::make_unique<WebSocketServer>();
  server->listener = std::move(listener);
  return server;
}

std::optional<std::string> readRequestHead(WebSocket& webSocket, const HandshakeLimits& limits) {
  const Deadline deadline(limits.headDeadlineMs);
  std::optional<std::string> head = readHeadBytes([&](uint8_t& byte) {
    const int32_t waitMs = deadline.bound(limits.byteWaitMs);
    if (waitMs == 0) {
      transportClose(webSocket.transport);
      return false;
    }
    return transportReadExact(webSocket.transport, &byte, 1, waitMs);
  });
  if (!head) return std::nullopt;
  return splitRequestHead(*head, webSocket.headers);
}

const std::string* requestHeader(const WebSocket& webSocket, std::string_view name) {
  return findHeader(webSocket.headers, name);
}

std::shared_ptr<WebSocket> acceptWebSocket(WebSocketServer& server, int32_t timeoutMs) {
  SocketRef accepted = acceptPaced(*server.listener, timeoutMs);
  if (!accepted) return nullptr;
  return answerWebSocket(server, std::move(accepted));
}

std::shared_ptr<WebSocket> answerWebSocket(WebSocketServer& server, SocketRef accepted,
                                           const std::function<bool()>& admit) {
  WsTransport transport{accepted, nullptr};
  if (server.secureLayer) {
    transport.secureSession = server.secureLayer->accept(accepted->handle());
    if (!transport.secureSession) {
      closeSocket(*accepted);
      return nullptr;
    }
  }
  auto webSocket = std::make_shared<WebSocket>(std::move(transport));
  const std::optional<std::string> requestLine = readRequestHead(*webSocket, server.limits);
  if (!requestLine || !isAcceptedUpgrade(*requestLine, webSocket->headers)) {
    if (requestLine) {
      (void)transportSend(webSocket->transport, kHandshakeRefusal.data(),
                          static_cast<uint32_t>(kHandshakeRefusal.size()));
    }
    transportClose(webSocket->transport);
    return nullptr;
  }
  if (admit && !admit()) {
    (void)transportSend(webSocket->transport, kHandshakeBusy.data(), static_cast<uint32_t>(kHandshakeBusy.size()));
    transportClose(webSocket->transport);
    return nullptr;
  }
  webSocket->path = requestPath(*requestLine);
  const std::string reply = handshakeAcceptance(*requestHeader(*webSocket, "sec-websocket-key"));
  if (!transportSend(webSocket->transport, reply.data(), static_cast<uint32_t>(reply.size()))) {
    transportClose(webSocket->transport);
    return nullptr;
  }
  webSocket->open = true;
  return webSocket;
}

bool sendWebSocketFrame(WebSocket& webSocket, uint8_t opcode, const void* payload, uint32_t n) {
  if (!webSocket.open) return false;
  // The frame with its header must fit one send of a 32-bit length.
  constexpr uint32_t kLongestPayload = UINT32_MAX - 14;
  std::optional<uint32_t> maskKey;
  if (webSocket.masksFrames) maskKey = maskRandom();
  if (n > kLongestPayload || (webSocket.masksFrames && !maskKey)) {
    failWebSocket(webSocket);
    return false;
  }
  const std::vector<uint8_t> frame = webSocketFrame(opcode, payload, n, maskKey);
  if (transportSend(webSocket.transport, frame.data(), static_cast<uint32_t>(frame.size()))) return true;
  failWebSocket(webSocket);
  return false;
}

void failWebSocket(WebSocket& webSocket) {
  if (webSocket.closeCode == 0) webSocket.closeCode = 1006;
  webSocket.open = false;
  transportClose(webSocket.transport);
}

std::optional<uint32_t> maskRandom() {
  uint32_t key;
  if (!secureRandom(&key, sizeof key)) return std::nullopt;
  return key;
}

}  // namespace ot
