// TCP endpoints: connecting with a time-out, listening, accepting, waiting for
// readability and closing. Failing connectSocket and listenSocket calls leave
// their message in the calling thread's pending error (socket_error.h).
//
// A Socket has no lock: the thread that owns a connection uses and closes it.
// The free functions below are callable from any thread on sockets that
// thread owns. No bytes move here; whoever sends on a handle passes
// MSG_NOSIGNAL (and every program ignores SIGPIPE). Every descriptor made
// here is close-on-exec; sockets are in blocking mode outside
// connectWithTimeout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <netdb.h>
#include <sys/socket.h>

#include "runtime/net/socket_error.h"

namespace ot {

// A TCP socket handle. It is born open and ends closed (handle -1), by
// closeSocket or when its last reference goes; it never opens again.
class Socket {
 public:
  // Takes ownership of an open descriptor.
  explicit Socket(int handle) : handle_(handle), open_(handle >= 0) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int handle() const { return handle_; }  // -1 when closed
  bool isOpen() const { return open_; }
  std::string describe() const;  // "<Socket>(handle, open)"

 private:
  friend void closeSocket(Socket& socket);
  int handle_;
  bool open_;
};

using SocketRef = std::shared_ptr<Socket>;

// Resolves the host (cut at its first NUL) and tries each address in the
// resolver's order, each with the whole time-out (negative: no limit), until
// one connects. None with a pending error: "no host" (nullopt), "cannot
// resolve the host '<host>'", "cannot connect to <host>:<port>".
SocketRef connectSocket(std::optional<std::string_view> host, uint16_t port, int32_t timeoutMs);
// The same for a C text, where a null pointer is no host.
SocketRef connectSocket(const char* host, uint16_t port, int32_t timeoutMs);

// Connects a fresh socket to one address within the time-out (negative: no
// limit). True only when the connection was really made: the socket reports
// no error and has a peer. Leaves the socket in blocking mode.
bool connectWithTimeout(int handle, const sockaddr* address, socklen_t length, int32_t timeoutMs);

// Tries the resolved addresses in their order, each with connectWithTimeout,
// on a fresh close-on-exec socket; the first connected handle (the caller
// owns it), or -1 when none connected.
int connectAnyAddress(const addrinfo* addresses, int32_t timeoutMs);

// A listening socket on 0.0.0.0 at the port (0: one the system picks), with
// SO_REUSEADDR and a backlog of 4096, or the kernel's own cap where lower
// (net.core.somaxconn). None with a pending error: "cannot make a socket" or
// "cannot listen on the port".
SocketRef listenSocket(uint16_t port);

// The next connection, when the listener is open and turns readable within
// the time-out (negative: no limit); none otherwise, with no pending error.
// When the process is out of descriptors it pauses briefly before answering
// none, so an accept loop does not spin.
SocketRef acceptSocket(Socket& listener, int32_t timeoutMs);

// True when data, a hang-up or an error waits within the time-out (negative:
// no limit), at once for a closed socket or a descriptor that is no longer
// valid; false on time-out. Leaves no pending error.
bool waitReadable(const Socket& socket, int32_t timeoutMs);

// Switches the Nagle delay off on an open socket; nothing on a closed one.
void setNoDelay(const Socket& socket);

// Bounds each blocking send on an open socket: one that can hand the system
// no byte for timeoutMs fails (EAGAIN) instead of waiting for a peer that
// stopped reading. A peer that takes bytes, however slowly, never trips it.
// Nothing on a closed socket or for a time-out of 0 or less.
void setSendTimeout(const Socket& socket, int32_t timeoutMs);

// Makes the socket's close reset the connection, dropping what is still
// queued for the peer, for a peer that is being dropped because it stopped
// reading (a plain close would leave the system trickling those bytes into
// its window for minutes). Nothing on a closed socket.
void setAbortiveClose(const Socket& socket);

// Closes an open handle; in every case the socket is left closed (-1).
void closeSocket(Socket& socket);

// The local port the socket is bound to, or none when it is closed or not
// bound.
std::optional<uint16_t> socketLocalPort(const Socket& socket);

}  // namespace ot
