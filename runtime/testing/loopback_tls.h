// Test helper: real TLS over loopback TCP. One certificate, one server
// context and one listener serve the whole test process (the library's
// contexts live as long as the process, as the daemon's does); each call of
// connect() gives a fresh pair of handshaken streams. One thread drives it.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "runtime/net/socket.h"
#include "runtime/testing/temporary_directory.h"
#include "runtime/tls/tls_binding.h"
#include "runtime/tls/tls_stream.h"

namespace ot::testing {

struct StreamPair {
  std::unique_ptr<TlsStream> server;
  std::unique_ptr<TlsStream> client;
};

class LoopbackTls {
 public:
  // The process's one instance; ready() tells whether it could be set up.
  static LoopbackTls& get() {
    static LoopbackTls instance;
    return instance;
  }

  bool ready() const { return server_ != nullptr && listener_ != nullptr && port_ != 0; }
  const std::string& certPath() const { return certPath_; }
  const std::string& keyPath() const { return keyPath_; }
  TlsServerContext* serverContext() const { return server_; }
  uint16_t port() const { return port_; }

  // A connected TCP socket to the listener and the server's end of it,
  // before any handshake; both without the Nagle delay, as the links are.
  std::pair<SocketRef, SocketRef> tcpPair() {
    auto accepted = std::async(std::launch::async, [this] { return acceptSocket(*listener_, 5000); });
    SocketRef client = connectSocket("127.0.0.1", port_, 5000);
    SocketRef server = accepted.get();
    if (server) setNoDelay(*server);
    if (client) setNoDelay(*client);
    return {server, client};
  }

  // Both ends after their handshakes; null streams when a handshake failed.
  StreamPair connect() {
    auto [serverSocket, clientSocket] = tcpPair();
    if (!serverSocket || !clientSocket) return {};
    auto server = std::make_unique<TlsStream>(serverSocket);
    auto client = std::make_unique<TlsStream>(clientSocket);
    auto accepted = std::async(std::launch::async, [&] { return tlsAccept(*server, server_); });
    bool connected = tlsConnect(*client, "localhost");
    if (!accepted.get() || !connected) return {};
    return {std::move(server), std::move(client)};
  }

 private:
  LoopbackTls() {
    certPath_ = dir_.file("cert.pem");
    keyPath_ = dir_.file("key.pem");
    if (!makeSelfSignedCertificate(certPath_, keyPath_, "loopback")) return;
    server_ = makeTlsServer(certPath_, keyPath_);
    listener_ = listenSocket(0);
    if (listener_) port_ = socketLocalPort(*listener_).value_or(0);
  }

  TemporaryDirectory dir_;
  std::string certPath_;
  std::string keyPath_;
  TlsServerContext* server_ = nullptr;
  SocketRef listener_;
  uint16_t port_ = 0;
};

}  // namespace ot::testing
