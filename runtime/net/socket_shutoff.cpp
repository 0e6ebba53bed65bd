#include "runtime/net/socket_shutoff.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace ot
