#include "runtime/net/socket_shutoff.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace ot {

SocketShutoff::SocketShutoff(int socketHandle)
    : handle_(socketHandle >= 0 ? fcntl(socketHandle, F_DUPFD_CLOEXEC, 0) : -1) {}

SocketShutoff::~SocketShutoff() {
  if (handle_ >= 0) close(handle_);
}

SocketShutoff& SocketShutoff::operator=(SocketShutoff&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void SocketShutoff::shutDown(bool abortive) const {
  if (handle_ < 0) return;
  if (abortive) {
    const linger reset{1, 0};
    (void)setsockopt(handle_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  (void)shutdown(handle_, SHUT_RDWR);
}

bool SocketShutoff::peerHasSent() const {
  if (handle_ < 0) return false;
  int unread = 0;
  if (ioctl(handle_, FIONREAD, &unread) == 0 && unread > 0) return true;
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(handle_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
         info.tcpi_bytes_received > 0;
}

}  // namespace ot
