// Test fixture: a scripted peer of the daemon protocol on a real TLS stream
// over loopback. As a program it connects to a daemon (in-process or a
// subprocess) and plays the client's part step by step; accepted through a
// ScriptedListener it plays a fake daemon against the remote worker. Raw
// sends (raw_frames.h) give malformed frames. One thread drives a peer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/catalogue.h"
#include "protocol/handshake.h"
#include "protocol/testing/raw_frames.h"
#include "runtime/net/socket.h"
#include "runtime/tls/tls_stream.h"

namespace ot::testing {

struct ReceivedFrame {
  FrameWord kind{};
  Bytes payload;

  std::optional<FrameKind> known() const { return kindOf(kind); }
  bool is(FrameKind wanted) const { return known() == wanted; }
};

// A TCP connection to host:port (IPv4 numbers) from the local address
// `from`; none when it could not be made.
SocketRef connectSocketFrom(const std::string& from, const std::string& host, uint16_t port,
                            int32_t timeoutMs);

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  ~ScriptedPeer() { close(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // As a program: TCP to host:port and the TLS client handshake; null when
  // either fails.
  static std::unique_ptr<ScriptedPeer> connectTo(const std::string& host, uint16_t port,
                                                 int32_t timeoutMs = 5000);
  // The same from a local IPv4 address of this machine ("127.0.0.5"), the
  // way a program on another host of a loopback network connects.
  static std::unique_ptr<ScriptedPeer> connectFrom(const std::string& from, const std::string& host,
                                                   uint16_t port, int32_t timeoutMs = 5000);

  bool send(FrameKind kind, std::span<const uint8_t> payload = {});
  // Any kind word, the catalogue's or not.
  bool sendWord(std::string_view kind, std::span<const uint8_t> payload = {});
  // Bytes as they are: a lying header, half a frame.
  bool sendRaw(std::span<const uint8_t> bytes);

  // The next frame, waiting up to timeoutMs for its header; none when none
  // came in time, the link ended, or the frame is longer than maxLength.
  std::optional<ReceivedFrame> receive(int32_t timeoutMs, uint32_t maxLength = kFrameCapAfterAuth);
  // The next frame's payload when it has that kind; none otherwise.
  std::optional<Bytes> expect(FrameKind kind, int32_t timeoutMs);
  // True when the other end ends the link within the time; frames that come
  // meanwhile are read and dropped.
  bool closedWithin(int32_t timeoutMs);

  void close();
  bool isOpen() const;
  TlsStream& stream() { return *stream_; }

  // --- The program's side of the opening.
  std::optional<Hello> awaitHello(int32_t timeoutMs = kHandshakeReplyMs);
  // AUTH for the HELLO's nonce: PROTO 8, VERSION, the layout, the proof of
  // the secret. False when the HELLO had no 32-byte nonce or the send failed.
  bool sendAuth(const Hello& hello, std::string_view secret, uint32_t layout);
  // HELLO, AUTH, then the TOKEN of the OK; none on any other answer.
  std::optional<HandshakeBytes> openControlLink(std::string_view secret, uint32_t layout,
                                                int32_t timeoutMs = kHandshakeReplyMs);
  // HELLO, RESULTS with the token, then true for an OK.
  bool openResultsLink(const HandshakeBytes& token, int32_t timeoutMs = kHandshakeReplyMs);

  // --- A fake daemon's side of the opening.
  // Sends HELLO, with a fresh secure random nonce when the hello has none,
  // and gives the nonce; a nonce of another length is sent as given and
  // gives none, as does a failed send.
  std::optional<HandshakeBytes> greet(Hello hello);
  std::optional<Auth> awaitAuth(int32_t timeoutMs = kFirstFrameMs);

 private:
  // The TLS client handshake on a connected socket; null without one.
  static std::unique_ptr<ScriptedPeer> overTls(SocketRef socket, const std::string& host);

  std::unique_ptr<TlsStream> stream_;
};

// A fake daemon's listening socket on the port (0: a free one), serving TLS
// with the test process's loopback certificate until told to present
// another (certPath() for pins and fingerprints).
class ScriptedListener {
 public:
  explicit ScriptedListener(uint16_t port = 0);
  bool ready() const { return listener_ != nullptr && port_ != 0 && server_ != nullptr; }
  uint16_t port() const { return port_; }
  const std::string& certPath() const { return certPath_; }
  // Later accepts present this certificate (a daemon that made a new one).
  void presentCertificate(std::string certPath, TlsServerContext* server);

  // The next connection after its TLS handshake; null when none came in
  // time or the handshake failed.
  std::unique_ptr<ScriptedPeer> accept(int32_t timeoutMs = 5000);

 private:
  SocketRef listener_;
  uint16_t port_ = 0;
  std::string certPath_;
  TlsServerContext* server_ = nullptr;
};

}  // namespace ot::testing
