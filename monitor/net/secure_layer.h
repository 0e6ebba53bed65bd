// The installable provider of TLS sessions over an already connected socket,
// for the HTTP client (client sessions) and the WebSocket server (server
// sessions). None ships with the monitor and nothing installs one; a provider
// must verify the peer's chain and host name itself. A session belongs to
// the thread that drives its socket; a layer may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace ot {

class SecureSession {
 public:
  virtual ~SecureSession() = default;
  // True when all n bytes were written.
  virtual bool write(const void* bytes, uint32_t n) = 0;
  // Bytes read (> 0), 0 at the end of the stream, < 0 on failure.
  virtual int32_t read(void* buffer, uint32_t capacity) = 0;
  virtual void close() = 0;
};

class SecureLayer {
 public:
  virtual ~SecureLayer() = default;
  // A server session on an accepted socket, or none.
  virtual std::unique_ptr<SecureSession> accept(int handle) = 0;
  // The client handshake on a connected socket for the host, or none.
  virtual std::unique_ptr<SecureSession> connect(int handle, std::string_view host) = 0;
};

}  // namespace ot
