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

bool SocketShutoff::hasUnreadBytes() const {
  int unread = 0;
  return handle_ >= 0 && ioctl(handle_, FIONREAD, &unread) == 0 && unread > 0;
}

bool SocketShutoff::peerHasSent() const {
  if (handle_ < 0) return false;
  if (hasUnreadBytes()) return true;
  const TcpProgress progress = tcpProgress();
  return progress.known && progress.received > 0;
}

FirstRecordProgress SocketShutoff::firstRecord() const {
  FirstRecordProgress progress;
  int unread = 0;
  if (handle_ < 0 || ioctl(handle_, FIONREAD, &unread) != 0 || unread <= 0) return progress;
  progress.unread = unread;
  // A TLS record's header: its type, two version bytes and the body's
  // length, big-endian.
  uint8_t header[5];
  if (recv(handle_, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) == sizeof header) {
    progress.recordBytes = int64_t{sizeof header} + ((int64_t{header[3]} << 8) | header[4]);
  }
  return progress;
}

TcpProgress SocketShutoff::tcpProgress() const {
  TcpProgress progress;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (handle_ < 0 || getsockopt(handle_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) {
    return progress;
  }
  progress.known = true;
  progress.received = info.tcpi_bytes_received;
  progress.sent = info.tcpi_bytes_sent;
  progress.receivedMsAgo = info.tcpi_last_data_recv;
  progress.sentMsAgo = info.tcpi_last_data_sent;
  return progress;
}

}  // namespace ot
