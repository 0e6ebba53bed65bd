// The byte transport under one WebSocket: its accepted socket, and a secure
// session when the server has a secure layer (nothing installs one, so the
// feed runs on plain TCP). Driven by one thread at a time: the feed's accept
// thread during the handshake, the feed thread afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "monitor/net/secure_layer.h"
#include "runtime/net/socket.h"

namespace ot {

struct WsTransport {
  SocketRef socket;
  std::unique_ptr<SecureSession> secureSession;  // none on plain TCP
};

// Exactly n bytes, each wait bounded by the time-out on plain TCP (a secure
// session reads without one); n = 0 is true at once. A failure closes the
// transport.
bool transportReadExact(WsTransport& transport, void* destination, uint32_t n, int32_t timeoutMs);

// True when all n bytes went out.
bool transportSend(WsTransport& transport, const void* bytes, uint32_t n);

// Closes the session (and drops it), then the socket.
void transportClose(WsTransport& transport);

}  // namespace ot
