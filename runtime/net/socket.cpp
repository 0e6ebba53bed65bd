#include "runtime/net/socket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/net/socket_poll.h"
#include "runtime/base/until_nul.h"

namespace ot {
namespace {

// Connections the kernel completes before the program takes them. Under a
// flood of connections from many sources a short queue drops honest
// programs' SYNs (each then waits a second for the retry) or holds them
// until their deadline passes; the kernel caps the figure at
// net.core.somaxconn (4096 by default).
constexpr int kListenBacklog = 4096;
// How long acceptSocket pauses when the process or system is out of
// descriptors: the listener stays readable, so without it a loop would spin.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(10);

bool setBlocking(int handle, bool blocking) {
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags || fcntl(handle, F_SETFL, wanted) == 0;
}

// After a non-blocking connect was started: waits for writability, then
// requires no socket error and a peer address, since a poll also reports a
// socket whose connect failed (POLLOUT|POLLHUP with the error already gone).
bool finishConnect(int handle, int32_t timeoutMs) {
  pollfd entry{handle, POLLOUT, 0};
  if (pollRetrying(&entry, 1, timeoutMs) <= 0 || !(entry.revents & POLLOUT)) return false;
  int error = 0;
  socklen_t errorLength = sizeof error;
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) {
    return false;
  }
  sockaddr_storage peer;
  socklen_t peerLength = sizeof peer;
  return getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

}  // namespace

Socket::~Socket() { closeSocket(*this); }

std::string Socket::describe() const {
  char text[48];
  snprintf(text, sizeof text, "<Socket>(%d, %d)", handle_, open_ ? 1 : 0);
  return text;
}

bool connectWithTimeout(int handle, const sockaddr* address, socklen_t length,
                        int32_t timeoutMs) {
  // One path for every time-out: a negative one is a poll without limit,
  // which also carries a blocking connect through an interrupting signal.
  if (!setBlocking(handle, false)) return false;
  bool connected = connect(handle, address, length) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    connected = finishConnect(handle, timeoutMs);
  }
  // Any other error failed this address at once.
  return setBlocking(handle, true) && connected;
}

int connectAnyAddress(const addrinfo* addresses, int32_t timeoutMs) {
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    const int handle = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (handle < 0) continue;
    if (connectWithTimeout(handle, a->ai_addr, a->ai_addrlen, timeoutMs)) return handle;
    close(handle);
  }
  return -1;
}

SocketRef connectSocket(std::optional<std::string_view> host, uint16_t port, int32_t timeoutMs) {
  if (!host) {
    leaveSocketError("no host");
    return nullptr;
  }
  const std::string name(untilNul(*host));
  char service[8];
  snprintf(service, sizeof service, "%u", unsigned{port});
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(name.c_str(), service, &hints, &addresses) != 0 || addresses == nullptr) {
    if (addresses != nullptr) freeaddrinfo(addresses);
    leaveSocketError("cannot resolve the host '" + name + "'");
    return nullptr;
  }
  const int connected = connectAnyAddress(addresses, timeoutMs);
  freeaddrinfo(addresses);
  if (connected < 0) {
    leaveSocketError("cannot connect to " + name + ":" + service);
    return nullptr;
  }
  return std::make_shared<Socket>(connected);
}

SocketRef connectSocket(const char* host, uint16_t port, int32_t timeoutMs) {
  return host == nullptr ? connectSocket(std::nullopt, port, timeoutMs)
                         : connectSocket(std::string_view(host), port, timeoutMs);
}

SocketRef listenSocket(uint16_t port) {
  const int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    leaveSocketError("cannot make a socket");
    return nullptr;
  }
  // Lets a restarted daemon bind over connections in TIME_WAIT; Linux still
  // refuses a second listener on the port.
  const int reuse = 1;
  (void)setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(handle, kListenBacklog) != 0) {
    close(handle);
    leaveSocketError("cannot listen on the port");
    return nullptr;
  }
  return std::make_shared<Socket>(handle);
}

SocketRef acceptSocket(Socket& listener, int32_t timeoutMs) {
  if (!listener.isOpen() || !waitReadable(listener, timeoutMs)) return nullptr;
  const int handle = accept4(listener.handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (handle >= 0) return std::make_shared<Socket>(handle);
  if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    std::this_thread::sleep_for(kOutOfDescriptorsPause);
  }
  return nullptr;
}

bool waitReadable(const Socket& socket, int32_t timeoutMs) {
  if (!socket.isOpen()) return true;
  pollfd entry{socket.handle(), POLLIN, 0};
  const int ready = pollRetrying(&entry, 1, timeoutMs);
  return ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

void setNoDelay(const Socket& socket) {
  if (!socket.isOpen()) return;
  const int on = 1;
  (void)setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void setSendTimeout(const Socket& socket, int32_t timeoutMs) {
  if (!socket.isOpen() || timeoutMs <= 0) return;
  const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  (void)setsockopt(socket.handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void setAbortiveClose(const Socket& socket) {
  if (!socket.isOpen()) return;
  const linger reset{1, 0};
  (void)setsockopt(socket.handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void closeSocket(Socket& socket) {
  if (socket.open_) close(socket.handle_);
  socket.open_ = false;
  socket.handle_ = -1;
}

std::optional<uint16_t> socketLocalPort(const Socket& socket) {
  if (!socket.isOpen()) return std::nullopt;
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  if (port == 0) return std::nullopt;
  return port;
}

}  // namespace ot
