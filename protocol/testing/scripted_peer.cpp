#include "protocol/testing/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>

#include "runtime/base/secure_random.h"
#include "runtime/frame/frame.h"
#include "runtime/testing/loopback_tls.h"

namespace ot::testing {

namespace {

using Clock = std::chrono::steady_clock;

int32_t millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int32_t>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

SocketRef connectSocketFrom(const std::string& from, const std::string& host, uint16_t port,
                            int32_t timeoutMs) {
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) {
    return nullptr;
  }
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return nullptr;
  auto socket = std::make_shared<Socket>(handle);
  if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      !connectWithTimeout(handle, reinterpret_cast<const sockaddr*>(&remote), sizeof remote, timeoutMs)) {
    return nullptr;
  }
  return socket;
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::connectTo(const std::string& host, uint16_t port,
                                                      int32_t timeoutMs) {
  if (!tlsAvailable()) return nullptr;
  return overTls(connectSocket(host.c_str(), port, timeoutMs), host);
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::connectFrom(const std::string& from, const std::string& host,
                                                        uint16_t port, int32_t timeoutMs) {
  if (!tlsAvailable()) return nullptr;
  return overTls(connectSocketFrom(from, host, port, timeoutMs), host);
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::overTls(SocketRef socket, const std::string& host) {
  if (!socket) return nullptr;
  setNoDelay(*socket);
  auto stream = std::make_unique<TlsStream>(socket);
  if (!tlsConnect(*stream, host)) return nullptr;
  return std::make_unique<ScriptedPeer>(std::move(stream));
}

bool ScriptedPeer::send(FrameKind kind, std::span<const uint8_t> payload) {
  return sendFrame(*stream_, kindWord(kind), payload);
}

bool ScriptedPeer::sendWord(std::string_view kind, std::span<const uint8_t> payload) {
  return sendFrame(*stream_, kind, payload);
}

bool ScriptedPeer::sendRaw(std::span<const uint8_t> bytes) {
  return streamWriteAll(*stream_, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::optional<ReceivedFrame> ScriptedPeer::receive(int32_t timeoutMs, uint32_t maxLength) {
  ReceivedFrame frame;
  auto payload = receiveFrame(*stream_, frame.kind, timeoutMs, maxLength);
  if (!payload) return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

std::optional<Bytes> ScriptedPeer::expect(FrameKind kind, int32_t timeoutMs) {
  auto frame = receive(timeoutMs);
  if (!frame || !frame->is(kind)) return std::nullopt;
  return std::move(frame->payload);
}

bool ScriptedPeer::closedWithin(int32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (streamIsOpen(*stream_)) {
    if (!streamWaitReadable(*stream_, millisecondsLeft(deadline))) return false;
    FrameWord kind;
    receiveFrame(*stream_, kind, 0, kFrameCapAfterAuth, std::max(millisecondsLeft(deadline), 1));
    if (streamIsOpen(*stream_) && millisecondsLeft(deadline) == 0) return false;
  }
  return true;
}

void ScriptedPeer::close() {
  if (stream_) closeStream(*stream_);
}

bool ScriptedPeer::isOpen() const { return stream_ && streamIsOpen(*stream_); }

std::optional<Hello> ScriptedPeer::awaitHello(int32_t timeoutMs) {
  auto payload = expect(FrameKind::Hello, timeoutMs);
  if (!payload) return std::nullopt;
  return readHello(*payload);
}

bool ScriptedPeer::sendAuth(const Hello& hello, std::string_view secret, uint32_t layout) {
  if (!hello.nonce || hello.nonce->size() != kHandshakeBytes) return false;
  HandshakeBytes proof = handshakeProof(
      std::span<const uint8_t, kHandshakeBytes>(hello.nonce->data(), kHandshakeBytes), secret);
  Auth auth{kProtocolNumber, std::string(kProtocolVersion), layout,
            std::vector<uint8_t>(proof.begin(), proof.end())};
  return send(FrameKind::Auth, authPayload(auth));
}

std::optional<HandshakeBytes> ScriptedPeer::openControlLink(std::string_view secret,
                                                            uint32_t layout, int32_t timeoutMs) {
  auto hello = awaitHello(timeoutMs);
  if (!hello || !sendAuth(*hello, secret, layout)) return std::nullopt;
  auto ok = expect(FrameKind::Ok, timeoutMs);
  if (!ok) return std::nullopt;
  return readOkToken(*ok);
}

bool ScriptedPeer::openResultsLink(const HandshakeBytes& token, int32_t timeoutMs) {
  if (!awaitHello(timeoutMs) || !send(FrameKind::Results, resultsPayload(token))) return false;
  return expect(FrameKind::Ok, timeoutMs).has_value();
}

std::optional<HandshakeBytes> ScriptedPeer::greet(Hello hello) {
  if (!hello.nonce) {
    HandshakeBytes fresh;
    if (!secureRandom(fresh.data(), fresh.size())) return std::nullopt;
    hello.nonce = std::vector<uint8_t>(fresh.begin(), fresh.end());
  }
  if (!send(FrameKind::Hello, helloPayload(hello)) || hello.nonce->size() != kHandshakeBytes) {
    return std::nullopt;
  }
  HandshakeBytes nonce;
  std::copy(hello.nonce->begin(), hello.nonce->end(), nonce.begin());
  return nonce;
}

std::optional<Auth> ScriptedPeer::awaitAuth(int32_t timeoutMs) {
  auto payload = expect(FrameKind::Auth, timeoutMs);
  if (!payload) return std::nullopt;
  return readAuth(*payload);
}

ScriptedListener::ScriptedListener(uint16_t port) {
  if (!tlsAvailable() || !LoopbackTls::get().ready()) return;
  presentCertificate(LoopbackTls::get().certPath(), LoopbackTls::get().serverContext());
  listener_ = listenSocket(port);
  if (listener_) port_ = socketLocalPort(*listener_).value_or(0);
}

void ScriptedListener::presentCertificate(std::string certPath, TlsServerContext* server) {
  certPath_ = std::move(certPath);
  server_ = server;
}

std::unique_ptr<ScriptedPeer> ScriptedListener::accept(int32_t timeoutMs) {
  if (!ready()) return nullptr;
  SocketRef socket = acceptSocket(*listener_, timeoutMs);
  if (!socket) return nullptr;
  setNoDelay(*socket);
  auto stream = std::make_unique<TlsStream>(socket);
  if (!tlsAccept(*stream, server_)) return nullptr;
  return std::make_unique<ScriptedPeer>(std::move(stream));
}

}  // namespace ot::testing
