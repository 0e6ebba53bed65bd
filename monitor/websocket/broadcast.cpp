#include "monitor/websocket/broadcast.h"

#include <poll.h>

#include "monitor/net/deadline.h"
#include "monitor/net/socket_stream.h"
#include "monitor/websocket/frame.h"
#include "runtime/base/clock.h"
#include "runtime/net/socket_poll.h"

namespace ot {
namespace {

// A client that stopped reading has its connection reset, so the system
// does not go on trickling what it holds into the client's window.
void dropStalled(WebSocket& client) {
  setAbortiveClose(*client.transport.socket);
  failWebSocket(client);
}

}  // namespace

std::vector<bool> broadcastWebSocketFrame(std::span<const std::shared_ptr<WebSocket>> clients,
                                          uint8_t opcode, const void* payload, uint32_t n,
                                          int32_t deadlineMs) {
  std::vector<bool> delivered(clients.size(), false);
  const std::vector<uint8_t> frame = webSocketFrame(opcode, payload, n, std::nullopt);
  const uint32_t length = static_cast<uint32_t>(frame.size());
  std::vector<uint32_t> sent(clients.size(), 0);
  std::vector<size_t> waiting;  // clients with bytes still to go
  const int64_t limitMicros = int64_t{deadlineMs} * 1000;
  for (size_t i = 0; i < clients.size(); ++i) {
    WebSocket& client = *clients[i];
    if (!client.open) continue;
    if (client.masksFrames || client.transport.secureSession) {
      delivered[i] = sendWebSocketFrame(client, opcode, payload, n);
      continue;
    }
    const Socket& socket = *client.transport.socket;
    const std::optional<uint32_t> unacknowledged = socketUnacknowledgedBytes(socket);
    if (unacknowledged && !client.unacknowledged.keptUp(*unacknowledged, monotonicMicros(), limitMicros)) {
      dropStalled(client);
      continue;
    }
    waiting.push_back(i);
  }
  const Deadline deadline(deadlineMs);
  std::vector<pollfd> entries;
  for (;;) {
    // Write what each socket takes now; keep those that took less than all.
    std::vector<size_t> stillWaiting;
    for (const size_t i : waiting) {
      WebSocket& client = *clients[i];
      const int64_t took = socketSendSome(*client.transport.socket, frame.data() + sent[i], length - sent[i]);
      if (took < 0) {
        failWebSocket(client);
        continue;
      }
      sent[i] += static_cast<uint32_t>(took);
      if (sent[i] == length) {
        delivered[i] = true;
        client.unacknowledged.sent(length, monotonicMicros());
      } else {
        stillWaiting.push_back(i);
      }
    }
    waiting.swap(stillWaiting);
    if (waiting.empty()) break;
    const int32_t leftMs = deadline.remainingMs();
    entries.clear();
    for (const size_t i : waiting) entries.push_back({clients[i]->transport.socket->handle(), POLLOUT, 0});
    if (leftMs == 0 || pollRetrying(entries.data(), entries.size(), leftMs) < 0) {
      for (const size_t i : waiting) dropStalled(*clients[i]);
      break;
    }
  }
  return delivered;
}

}  // namespace ot
