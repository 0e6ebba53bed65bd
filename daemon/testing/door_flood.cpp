#include "daemon/testing/door_flood.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "protocol/testing/scripted_peer.h"
#include "runtime/base/clock.h"
#include "runtime/net/socket.h"
#include "runtime/tls/tls_stream.h"

namespace ot::testing {

namespace {

// The first bytes of a TLS ClientHello: a handshake record of 16 KiB that
// never completes at a byte every 100 ms.
constexpr uint8_t kHandshakeStart[] = {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0x3f, 0xfc, 0x03, 0x03};
constexpr int32_t kTrickleEveryMs = 100;
// After the daemon's reply to a whole ClientHello: the header of an
// encrypted record of 16 KiB, that never completes at a byte every 150 ms.
constexpr uint8_t kRecordStart[] = {0x17, 0x03, 0x03, 0x40, 0x00};
constexpr int32_t kTrickleAfterReplyEveryMs = 150;
constexpr int32_t kLookEveryMs = 50;

bool receiveAll(int socket, uint8_t* bytes, size_t length) {
  for (size_t got = 0; got < length;) {
    const ssize_t n = ::recv(socket, bytes + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The whole first record of this runtime's TLS client (its ClientHello),
// taken from a handshake with a peer that reads it and hangs up; empty
// when there is no TLS library (the peers then send nothing).
std::vector<uint8_t> clientHelloRecord() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  auto stream = std::make_unique<TlsStream>(std::make_shared<Socket>(ends[0]));
  std::thread client([&stream] { tlsConnect(*stream, "127.0.0.1"); });
  std::vector<uint8_t> record(5);
  bool whole = receiveAll(ends[1], record.data(), record.size());
  if (whole) {
    record.resize(5 + ((size_t{record[3]} << 8) | record[4]));
    whole = receiveAll(ends[1], record.data() + 5, record.size() - 5);
  }
  ::close(ends[1]);
  client.join();
  return whole ? record : std::vector<uint8_t>{};
}

}  // namespace

DoorFlood::DoorFlood(uint16_t port, DoorFloodPlan plan) : port_(port), plan_(plan) {
  if (plan_.peer == DoorPeer::OneByte) opening_ = {0x16};
  if (plan_.peer == DoorPeer::WholeClientHello || plan_.peer == DoorPeer::TrickleAfterServerHello) {
    opening_ = clientHelloRecord();
  }
  for (int32_t i = 0; i < plan_.peers; ++i) threads_.emplace_back([this, i] { runPeer(i); });
}

void DoorFlood::stop() {
  running_ = false;
  {
    std::lock_guard hold(lock_);
    for (int socket : open_) ::shutdown(socket, SHUT_RDWR);
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

std::string DoorFlood::address(int32_t source) {
  return "127.0." + std::to_string(source / 250) + "." + std::to_string(2 + source % 250);
}

void DoorFlood::runPeer(int32_t index) {
  const std::string from = address(index % plan_.addresses);
  while (running_) {
    SocketRef socket = connectSocketFrom(from, "127.0.0.1", port_, kConnectTimeoutMs);
    if (!socket) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kLookEveryMs));
      continue;
    }
    ++connections_;
    const int handle = socket->handle();
    {
      std::lock_guard hold(lock_);
      if (!running_) break;
      open_.insert(handle);
    }
    // stop() shuts down only the sockets in open_, so each leaves it before
    // its descriptor closes.
    const auto forget = [&] {
      std::lock_guard hold(lock_);
      open_.erase(handle);
    };
    const int64_t renewAt = plan_.renewMs > 0 ? monotonicMicros() + int64_t{plan_.renewMs} * 1000 : -1;
    if (plan_.peer == DoorPeer::SilentAfterHello) {
      auto stream = std::make_unique<TlsStream>(socket);
      if (!tlsConnect(*stream, "127.0.0.1")) {
        forget();
        continue;
      }
      ScriptedPeer peer(std::move(stream));
      if (peer.awaitHello()) {
        while (running_ && (renewAt < 0 || monotonicMicros() < renewAt) && !peer.closedWithin(kLookEveryMs)) {
        }
      }
      forget();
      continue;
    }
    if (!opening_.empty() &&
        ::send(handle, opening_.data(), opening_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening_.size())) {
      forget();
      continue;
    }
    stallOrTrickle(handle, renewAt);
    forget();
  }
}

void DoorFlood::stallOrTrickle(int socket, int64_t renewAtMicros) {
  // A TrickledHandshake peer trickles from the start, a
  // TrickleAfterServerHello one once the daemon has replied.
  const bool afterReply = plan_.peer == DoorPeer::TrickleAfterServerHello;
  const uint8_t* trickle = afterReply ? kRecordStart : kHandshakeStart;
  const size_t trickleBytes = afterReply ? sizeof kRecordStart : sizeof kHandshakeStart;
  const int32_t everyMs = afterReply ? kTrickleAfterReplyEveryMs : kTrickleEveryMs;
  int64_t repliedMicros = -1;
  size_t sent = 0;
  Look seen = look(socket, renewAtMicros);
  for (; seen == Look::Quiet || seen == Look::Heard; seen = look(socket, renewAtMicros)) {
    if (seen == Look::Heard && repliedMicros < 0) repliedMicros = monotonicMicros();
    if (plan_.peer != DoorPeer::TrickledHandshake && !(afterReply && repliedMicros >= 0)) continue;
    const uint8_t byte = sent < trickleBytes ? trickle[sent] : 0;
    if (::send(socket, &byte, 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs - kLookEveryMs));
  }
  if (seen == Look::Closed && repliedMicros >= 0) {
    std::lock_guard hold(lock_);
    closedAfterReplyMs_.push_back(static_cast<int32_t>((monotonicMicros() - repliedMicros) / 1000));
  }
}

std::vector<int32_t> DoorFlood::closedAfterReplyMs() const {
  std::lock_guard hold(lock_);
  return closedAfterReplyMs_;
}

DoorFlood::Look DoorFlood::look(int socket, int64_t renewAtMicros) {
  if (!running_ || (renewAtMicros >= 0 && monotonicMicros() >= renewAtMicros)) return Look::Due;
  pollfd ready{socket, POLLIN, 0};
  if (::poll(&ready, 1, kLookEveryMs) != 1) return Look::Quiet;
  uint8_t bytes[512];
  const ssize_t got = ::recv(socket, bytes, sizeof bytes, MSG_DONTWAIT);
  if (got > 0) return Look::Heard;
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return Look::Quiet;
  return running_ ? Look::Closed : Look::Due;
}

}  // namespace ot::testing
