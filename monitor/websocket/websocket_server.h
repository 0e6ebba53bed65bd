// The server side of RFC 6455 as far as the monitor's feed needs it: listen,
// answer a connection's opening handshake, then send complete unfragmented
// frames. After the handshake the feed reads only its clients' answers to
// its pings (broadcast.h); there is no closing handshake. No lock: a
// handshake runs on the thread the feed gave its connection; a WebSocket is
// handed to the feed thread, which alone drives it from then on, through
// the feed's client-list lock only after the handshake returned it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/net/secure_layer.h"
#include "monitor/websocket/client_frames.h"
#include "monitor/websocket/ping_backlog.h"
#include "monitor/websocket/request_head.h"
#include "monitor/websocket/send_queue.h"
#include "monitor/websocket/transport.h"
#include "runtime/net/socket.h"

namespace ot {

// How long one opening handshake may take. Each byte of the head has its own
// wait, and the whole head has a deadline, so a client that trickles its
// head holds its connection's thread for a bounded time.
struct HandshakeLimits {
  int32_t byteWaitMs = 10000;
  int32_t headDeadlineMs = 10000;
};

struct WebSocketServer {
  SocketRef listener;
  std::shared_ptr<SecureLayer> secureLayer;  // none: plain TCP
  HandshakeLimits limits;
};

class WebSocket {
 public:
  explicit WebSocket(WsTransport transport) : transport(std::move(transport)) {}
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // "<WebSocket>(masksFrames, open, 0, closeCode, 0, 0)": the three zeros are
  // flags that a server-side socket never sets.
  std::string describe() const;

  WsTransport transport;
  bool masksFrames = false;  // never set on an accepted connection
  bool open = false;         // set once the 101 reply went out; cleared for good by failWebSocket
  uint16_t closeCode = 0;    // 1006 after failWebSocket; kept, never sent
  std::string path = "/";    // the request target, once the head was read
  RequestHeaders headers;    // by lower-case name
  // The feed's queue and its bound on a client that stops reading (broadcast.h).
  SendQueue toClient;            // frames the client's socket has not taken yet
  ClientFrameReader fromClient;  // what the client sent after its handshake
  PingBacklog unanswered;        // pings the client has not answered yet
};

// A server on all interfaces at the port, or none with the pending socket
// error ("cannot make a socket", "cannot listen on the port").
std::unique_ptr<WebSocketServer> listenWebSocket(uint16_t port);

// The opening handshake on an accepted connection: the WebSocket once its
// upgrade was answered with 101; none otherwise. A refused upgrade is
// answered with 400; a head that does not come whole within the limits gets
// no reply; a valid upgrade that admit (asked once, when given) turns down
// is answered with 503 (kHandshakeBusy). Either way the connection is
// closed.
std::shared_ptr<WebSocket> answerWebSocket(WebSocketServer& server, SocketRef accepted,
                                           const std::function<bool()>& admit = {});

// The next connection within the time-out (negative: no limit), answered
// by answerWebSocket without an admission check.
std::shared_ptr<WebSocket> acceptWebSocket(WebSocketServer& server, int32_t timeoutMs);

// Reads the head byte by byte within the limits and fills headers; the
// request line, or none (the transport then closed).
std::optional<std::string> readRequestHead(WebSocket& webSocket, const HandshakeLimits& limits);

// The request header's value by its name in any case; null when absent.
const std::string* requestHeader(const WebSocket& webSocket, std::string_view name);

// One complete frame in one send; false without a system call once the
// WebSocket is closed, and a send that fails closes it (failWebSocket).
bool sendWebSocketFrame(WebSocket& webSocket, uint8_t opcode, const void* payload, uint32_t n);

// Close code 1006 unless one is set, not open, transport closed.
void failWebSocket(WebSocket& webSocket);

// A fresh masking key from the secure random source, none when it fails.
std::optional<uint32_t> maskRandom();

}  // namespace ot
