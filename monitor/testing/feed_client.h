// Test helper: a WebSocket client of the monitor's feed on raw TCP, as a
// page would be one: the opening handshake, then the server's frames read
// one by one, its pings answered (or not read at all, for a client that
// stalls). One thread: the test's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/net/socket.h"

namespace ot::testing {

struct FeedFrame {
  uint8_t first = 0;  // FIN and opcode
  std::string payload;
};

class FeedClient {
 public:
  // Connected to 127.0.0.1:port with its handshake answered by 101; null
  // otherwise.
  static std::unique_ptr<FeedClient> open(uint16_t port, int32_t timeoutMs = 5000);

  // The next whole frame but a ping, each wait within the time-out; none
  // when none came in time or the server closed. Pings are answered with a
  // pong on the way, as a browser does.
  std::optional<FeedFrame> next(int32_t timeoutMs = 5000);
  // The next frame's payload when it is a final text frame; none otherwise.
  std::optional<std::string> nextText(int32_t timeoutMs = 5000);
  // True when the server closes the connection within the time (frames
  // that come meanwhile are dropped).
  bool closedWithin(int32_t timeoutMs);
  Socket& socket() { return *socket_; }
  // From now on takes the frames' payloads at no more than this many bytes
  // a second, with a small receive buffer: a page on a slow link.
  void readAtMost(int64_t bytesPerSecond);

 private:
  explicit FeedClient(SocketRef socket) : socket_(std::move(socket)) {}
  std::optional<FeedFrame> nextAny(int32_t timeoutMs);
  bool readPayload(std::string& payload, int32_t timeoutMs);
  SocketRef socket_;
  int64_t bytesPerSecond_ = 0;  // 0: as fast as they come
  int64_t pacedSinceMicros_ = 0;
  int64_t pacedBytes_ = 0;
};

}  // namespace ot::testing
