#include "monitor/websocket/transport.h"

#include "monitor/net/socket_stream.h"

namespace ot {

bool transportReadExact(WsTransport& transport, void* destination, uint32_t n, int32_t timeoutMs) {
  if (n == 0) return true;
  if (transport.secureSession) {
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint32_t filled = 0; filled < n;) {
      const int32_t got = transport.secureSession->read(out + filled, n - filled);
      // A session that claims more than it was asked for is broken as well.
      if (got < 1 || static_cast<uint32_t>(got) > n - filled) {
        transportClose(transport);
        return false;
      }
      filled += static_cast<uint32_t>(got);
    }
    return true;
  }
  if (socketReadExact(*transport.socket, destination, n, timeoutMs)) return true;
  closeSocket(*transport.socket);
  return false;
}

bool transportSend(WsTransport& transport, const void* bytes, uint32_t n) {
  if (transport.secureSession) return transport.secureSession->write(bytes, n);
  return socketSendAll(*transport.socket, bytes, n);
}

void transportClose(WsTransport& transport) {
  if (transport.secureSession) {
    transport.secureSession->close();
    transport.secureSession.reset();
  }
  closeSocket(*transport.socket);
}

}  // namespace ot
