/*
 * Drives one connection. httpConnect resolves the host, connects and applies the time-outs, and
 * httpStartTls can then wrap the descriptor in a session. httpSend and httpReceive go through that
 * session when there is one and to the raw descriptor otherwise. httpClose, also run by the
 * destructor, ends the session before closing the descriptor. Failures are left as text in the
 * socket's error field.
 */
#include "monitor/http/http_socket.h"

#include <cerrno>
#include <cstdio>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "monitor/http/http_limits.h"
#include "runtime/net/socket.h"

namespace ot {
namespace {

void setTimeouts(int handle, int32_t timeoutMs) {
  // Splits milliseconds into seconds and microseconds: 2500 gives {2, 500000}.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  (void)setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

HttpSocket::~HttpSocket() { httpClose(*this); }

std::string HttpSocket::describe() const {
  char text[48];
  snprintf(text, sizeof text, "<_HttpSocket>(%d, %d)", static_cast<int16_t>(handle), open ? 1 : 0);
  return text;
}

bool httpConnect(HttpSocket& socket, std::string_view host, uint32_t port) {
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  // A nonzero code, or success with no list, counts as a failed resolve; any list returned is
  // still freed.
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &addresses) != 0 || addresses == nullptr) {
    if (addresses != nullptr) freeaddrinfo(addresses);
    socket.error = "cannot resolve host '" + name + "'";
    return false;
  }
  // Blocking connects, with no time-out of their own. No address has a port
  // past 65535: the resolver would cut it to 16 bits and so connect to
  // another port than the URL names.
  const int connected = port > UINT16_MAX ? -1 : connectAnyAddress(addresses, -1);
  freeaddrinfo(addresses);
  if (connected < 0) {
    socket.error = "cannot connect to " + name + ":" + service;
    return false;
  }
  socket.handle = connected;
  socket.open = true;
  // The limit is read here, so a later setHttpLimits affects only later connections.
  setTimeouts(connected, httpLimits().socketTimeoutMs);
  return true;
}

bool httpStartTls(HttpSocket& socket, SecureLayer& layer, std::string_view host) {
  socket.session = layer.connect(socket.handle, host);
  if (socket.session) return true;
  socket.error = "TLS handshake with " + std::string(host) + " failed";
  return false;
}

bool httpSend(HttpSocket& socket, const void* bytes, uint32_t n) {
  if (socket.session) return socket.session->write(bytes, n);
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  for (uint32_t sent = 0; sent < n;) {
    // MSG_NOSIGNAL makes writing to a closed peer an error return instead of SIGPIPE, and a
    // partial send loops on the rest.
    const ssize_t done = send(socket.handle, in + sent, n - sent, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR) continue;
    // Zero bytes sent also fails, so the loop cannot spin without progress.
    if (done < 1) return false;
    sent += static_cast<uint32_t>(done);
  }
  return true;
}

int32_t httpReceive(HttpSocket& socket, void* buffer, uint32_t capacity) {
  if (socket.session) return socket.session->read(buffer, capacity);
  ssize_t got;
  // Only an interrupted call is retried; a time-out comes back as a negative value.
  do {
    got = recv(socket.handle, buffer, capacity, 0);
  } while (got < 0 && errno == EINTR);
  return static_cast<int32_t>(got);
}

void httpClose(HttpSocket& socket) {
  // Makes httpClose repeatable, which the destructor relies on after an explicit close.
  if (!socket.open) return;
  if (socket.session) {
    socket.session->close();
    socket.session.reset();
  }
  close(socket.handle);
  socket.open = false;
  socket.handle = -1;
}

}  // namespace ot
