/*
 * A test WebSocket client over loopback TCP. open sends a fixed upgrade request and requires a 101
 * reply. Frames are then read unmasked from the server; next answers pings with masked pongs and
 * skips them, and nextText keeps only final text frames. readAtMost switches payload reads to
 * paced chunks, and closedWithin drains the connection until the server closes it.
 */
#include "monitor/testing/feed_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "monitor/net/socket_stream.h"
#include "runtime/base/clock.h"
#include "runtime/base/thread.h"

namespace ot::testing {

// Null on connect or send failure, timeout, a head over 4096 bytes, or any status other than 101;
// the accept header is not checked.
std::unique_ptr<FeedClient> FeedClient::open(uint16_t port, int32_t timeoutMs) {
  SocketRef socket = connectSocket("127.0.0.1", port, timeoutMs);
  if (!socket) return nullptr;
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!socketSendText(*socket, request)) return nullptr;
  // The reply head, byte by byte so no frame byte is taken with it.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char byte;
    if (head.size() > 4096 || !socketReadExact(*socket, &byte, 1, timeoutMs)) return nullptr;
    head += byte;
  }
  if (!head.starts_with("HTTP/1.1 101 ")) return nullptr;
  return std::unique_ptr<FeedClient>(new FeedClient(std::move(socket)));
}

std::optional<FeedFrame> FeedClient::next(int32_t timeoutMs) {
  for (;;) {
    std::optional<FeedFrame> frame = nextAny(timeoutMs);
    // 0x89 is FIN plus the ping opcode; every other frame, and none, is returned as is.
    if (!frame || frame->first != 0x89) return frame;
    // A ping is answered at once, as a browser answers it: a masked pong
    // with the same payload.
    const uint32_t key = 0x1234ABCD;
    // Client frames must be masked, so 0x80 is ORed into the one-byte length, which only holds
    // 0–125.
    std::string pong = {'\x8A', static_cast<char>(0x80 | frame->payload.size())};
    for (int i = 0; i < 4; ++i) pong += static_cast<char>(key >> (24 - 8 * i));
    // Each payload byte is XORed with the key byte at index i mod 4, with the key bytes taken high
    // first.
    for (size_t i = 0; i < frame->payload.size(); ++i) {
      pong += static_cast<char>(frame->payload[i] ^ static_cast<char>(key >> (24 - 8 * (i % 4))));
    }
    // A ping over 125 bytes cannot be answered with this one-byte length, so reading ends with
    // none.
    if (frame->payload.size() > 125 || !socketSendText(*socket_, pong)) return std::nullopt;
  }
}

std::optional<FeedFrame> FeedClient::nextAny(int32_t timeoutMs) {
  uint8_t header[2];
  if (!socketReadExact(*socket_, header, 2, timeoutMs)) return std::nullopt;
  uint64_t length = header[1] & 0x7F;
  // A length of 126 means a 2-byte big-endian extended length and 127 means an 8-byte one; for
  // example, bytes 0x01 0x00 give 256.
  const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extra > 0) {
    uint8_t bytes[8];
    if (!socketReadExact(*socket_, bytes, static_cast<uint32_t>(extra), timeoutMs)) return std::nullopt;
    length = 0;
    for (int i = 0; i < extra; ++i) length = length << 8 | bytes[i];
  }
  // Server frames must be unmasked, and payloads above 1 GiB are refused before any allocation.
  if ((header[1] & 0x80) != 0 || length > (uint64_t{1} << 30)) return std::nullopt;  // masked or absurd
  FeedFrame frame{header[0], std::string(length, '\0')};
  if (!readPayload(frame.payload, timeoutMs)) return std::nullopt;
  return frame;
}

void FeedClient::readAtMost(int64_t bytesPerSecond) {
  const int small = 65536;
  // A small receive buffer makes the server's sends back up sooner, as behind a slow link.
  setsockopt(socket_->handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  bytesPerSecond_ = bytesPerSecond;
  pacedSinceMicros_ = monotonicMicros();
  pacedBytes_ = 0;
}

bool FeedClient::readPayload(std::string& payload, int32_t timeoutMs) {
  if (bytesPerSecond_ == 0) {
    return socketReadExact(*socket_, payload.data(), static_cast<uint32_t>(payload.size()), timeoutMs);
  }
  constexpr size_t kChunk = 16384;
  for (size_t at = 0; at < payload.size();) {
    // No sooner than the rate allows for what was read so far.
    const int64_t dueMicros = pacedSinceMicros_ + pacedBytes_ * 1'000'000 / bytesPerSecond_;
    const int64_t waitMicros = dueMicros - monotonicMicros();
    if (waitMicros < -100'000) {  // idle a while: no burst to make up for it
      pacedSinceMicros_ = monotonicMicros();
      pacedBytes_ = 0;
    }
    // Rounded up to whole milliseconds, so 1,500 µs sleeps 2 ms.
    if (waitMicros > 0) sleepMilliseconds(static_cast<int32_t>((waitMicros + 999) / 1000));
    const size_t n = std::min(kChunk, payload.size() - at);
    if (!socketReadExact(*socket_, payload.data() + at, static_cast<uint32_t>(n), timeoutMs)) return false;
    at += n;
    pacedBytes_ += static_cast<int64_t>(n);
  }
  return true;
}

std::optional<std::string> FeedClient::nextText(int32_t timeoutMs) {
  std::optional<FeedFrame> frame = next(timeoutMs);
  if (!frame || frame->first != 0x81) return std::nullopt;
  return std::move(frame->payload);
}

bool FeedClient::closedWithin(int32_t timeoutMs) {
  std::vector<uint8_t> sink(65536);
  while (socket_->isOpen()) {
    if (!waitReadable(*socket_, timeoutMs)) return false;
    // A negative receive result is taken as the close; each wait gets the full time-out, not a
    // shared total.
    if (socketReceiveSome(*socket_, sink.data(), static_cast<int32_t>(sink.size())) < 0) return true;
  }
  return true;
}

}  // namespace ot::testing
