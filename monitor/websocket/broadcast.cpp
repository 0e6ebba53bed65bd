#include "monitor/websocket/broadcast.h"

#include <poll.h>

#include <array>
#include <optional>

#include "monitor/net/deadline.h"
#include "monitor/net/socket_stream.h"
#include "monitor/websocket/frame.h"
#include "runtime/base/clock.h"
#include "runtime/net/socket_poll.h"

namespace ot {
namespace {

constexpr uint8_t kCloseOpcode = 0x8;
constexpr uint8_t kPingOpcode = 0x9;
constexpr uint8_t kPongOpcode = 0xA;
// What the feed reads of one client in a cycle at most; the rest waits.
constexpr int32_t kAnswersReadMax = 16384;

// Takes what the client sent: its pongs answer pings. False when the client
// closed (its end of the stream or a close frame) or sent a frame too long.
bool readAnswers(WebSocket& client) {
  Socket& socket = *client.transport.socket;
  uint8_t bytes[4096];
  for (int32_t read = 0; read < kAnswersReadMax;) {
    const int32_t got = socketReceiveSome(socket, bytes, sizeof bytes);
    if (got < 0) return false;
    if (got == 0) break;
    client.fromClient.add(bytes, static_cast<size_t>(got));
    read += got;
  }
  while (std::optional<ClientFrame> frame = client.fromClient.next()) {
    if (frame->opcode == kCloseOpcode) return false;
    if (frame->opcode == kPongOpcode) client.unanswered.answered(frame->payload);
  }
  return !client.fromClient.failed();
}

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
  const int64_t sentMicros = monotonicMicros();
  std::vector<uint8_t> frame = webSocketFrame(opcode, payload, n, std::nullopt);
  const std::array<uint8_t, 8> ping = pingPayload(sentMicros);
  const std::vector<uint8_t> pingFrame = webSocketFrame(kPingOpcode, ping.data(), ping.size(), std::nullopt);
  frame.insert(frame.end(), pingFrame.begin(), pingFrame.end());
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
    if (!readAnswers(client)) {
      failWebSocket(client);
      continue;
    }
    if (!client.unanswered.keptUp(sentMicros, limitMicros)) {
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
        client.unanswered.sent(sentMicros);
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
