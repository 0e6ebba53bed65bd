// One connection of the HTTP client, private to the module: a blocking
// socket with the client's send and receive time-outs, optionally under a
// secure session, and the text of its last failure. Owned and driven by the
// one thread that runs its request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/net/secure_layer.h"

namespace ot {

class HttpSocket {
 public:
  HttpSocket() = default;
  ~HttpSocket();
  HttpSocket(const HttpSocket&) = delete;
  HttpSocket& operator=(const HttpSocket&) = delete;

  std::string describe() const;  // "<_HttpSocket>(handle, open)"

  int handle = -1;
  bool open = false;
  std::unique_ptr<SecureSession> session;
  std::optional<std::string> error;  // the last failure's text
};

// Resolves the host and connects to its addresses in order, then sets the
// time-outs of httpLimits(). False with error "cannot resolve host '<h>'" or
// "cannot connect to <h>:<port>" (for every port past 65535 too).
bool httpConnect(HttpSocket& socket, std::string_view host, uint32_t port);

// The layer's client handshake for the host; false with error "TLS
// handshake with <h> failed".
bool httpStartTls(HttpSocket& socket, SecureLayer& layer, std::string_view host);

// True when all n bytes went out.
bool httpSend(HttpSocket& socket, const void* bytes, uint32_t n);

// > 0 bytes, 0 at the end of the stream, < 0 on failure or time-out.
int32_t httpReceive(HttpSocket& socket, void* buffer, uint32_t capacity);

// Closes an open socket (its session first); a closed one is left alone.
void httpClose(HttpSocket& socket);

}  // namespace ot
