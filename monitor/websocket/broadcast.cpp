#include "monitor/websocket/broadcast.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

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

// A client that is dropped lets go of its queued frames at once.
void dropClient(WebSocket& client) {
  client.toClient.clear();
  failWebSocket(client);
}

// A client that stopped reading has its connection reset, so the system
// does not go on trickling what it holds into the client's window.
void dropStalled(WebSocket& client) {
  setAbortiveClose(*client.transport.socket);
  dropClient(client);
}

// Hands the socket what it takes now; false when the client was dropped.
bool writeWhatItTakes(WebSocket& client) {
  const SendProgress progress =
      client.toClient.writeSome(*client.transport.socket, [&](int64_t queuedMicros) {
        client.unanswered.sent(queuedMicros, monotonicMicros());
      });
  if (progress != SendProgress::kFailed) return true;
  dropClient(client);
  return false;
}

bool writesQueued(const WebSocket& client) {
  return client.open && !client.masksFrames && !client.transport.secureSession && !client.toClient.empty();
}

}  // namespace

void queueWebSocketFrame(std::span<const std::shared_ptr<WebSocket>> clients, uint8_t opcode,
                         const void* payload, uint32_t n, int32_t deadlineMs) {
  const int64_t queuedMicros = monotonicMicros();
  std::vector<uint8_t> frame = webSocketFrame(opcode, payload, n, std::nullopt);
  const std::array<uint8_t, 8> ping = pingPayload(queuedMicros);
  const std::vector<uint8_t> pingFrame = webSocketFrame(kPingOpcode, ping.data(), ping.size(), std::nullopt);
  frame.insert(frame.end(), pingFrame.begin(), pingFrame.end());
  const SharedBytes shared = std::make_shared<const std::vector<uint8_t>>(std::move(frame));
  const int64_t limitMicros = int64_t{deadlineMs} * 1000;
  for (const std::shared_ptr<WebSocket>& each : clients) {
    WebSocket& client = *each;
    if (!client.open) continue;
    if (client.masksFrames || client.transport.secureSession) {
      (void)sendWebSocketFrame(client, opcode, payload, n);
      continue;
    }
    if (!readAnswers(client)) {
      dropClient(client);
      continue;
    }
    if (!client.unanswered.keptUp(queuedMicros, limitMicros)) {
      dropStalled(client);
      continue;
    }
    client.toClient.push(shared, queuedMicros, queuedMicros);
    (void)writeWhatItTakes(client);
  }
}

bool writeQueuedFrames(std::span<const std::shared_ptr<WebSocket>> clients, int32_t waitMs,
                       int32_t deadlineMs) {
  const int64_t limitMicros = int64_t{deadlineMs} * 1000;
  // Those behind by the deadline go; the poll waits no longer than the
  // next of the others falls due.
  const int64_t now = monotonicMicros();
  int64_t waitMicros = int64_t{std::max(waitMs, 0)} * 1000;
  std::vector<pollfd> entries;
  std::vector<WebSocket*> waiting;
  for (const std::shared_ptr<WebSocket>& each : clients) {
    WebSocket& client = *each;
    if (!writesQueued(client)) continue;
    const int64_t dueMicros = client.toClient.takingSinceMicros() + limitMicros - now;
    if (dueMicros <= 0) {
      dropStalled(client);
      continue;
    }
    waitMicros = std::min(waitMicros, dueMicros);
    entries.push_back({client.transport.socket->handle(), POLLOUT, 0});
    waiting.push_back(&client);
  }
  if (waiting.empty()) return false;
  const int32_t pollMs = static_cast<int32_t>((waitMicros + 999) / 1000);
  if (pollRetrying(entries.data(), entries.size(), pollMs) < 0) {
    for (WebSocket* client : waiting) dropStalled(*client);
    return false;
  }
  bool bytesLeft = false;
  for (size_t i = 0; i < waiting.size(); ++i) {
    WebSocket& client = *waiting[i];
    if (entries[i].revents != 0) (void)writeWhatItTakes(client);
    bytesLeft = bytesLeft || writesQueued(client);
  }
  return bytesLeft;
}

}  // namespace ot
