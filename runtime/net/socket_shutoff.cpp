#include "runtime/net/socket_shutoff.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  // length, big-endian; in a handshake record, the first message's header
  // follows: its type and its length in three bytes, big-endian.
  constexpr ssize_t kRecordHeader = 5;
  constexpr ssize_t kMessageHeader = 4;
  constexpr uint8_t kHandshakeRecord = 0x16;
  uint8_t header[kRecordHeader + kMessageHeader];
  const ssize_t got = recv(handle_, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (got < kRecordHeader) return progress;
  progress.recordBytes = kRecordHeader + ((int64_t{header[3]} << 8) | header[4]);
  if (header[0] != kHandshakeRecord) return progress;
  // A record that holds only part of the first message (a peer may send a
  // tiny record and stall) is not the whole of it: the message, as long as
  // its header says, must be in too.
  int64_t messageBytes = kMessageHeader;
  if (got == static_cast<ssize_t>(sizeof header)) {
    messageBytes += (int64_t{header[6]} << 16) | (int64_t{header[7]} << 8) | header[8];
  }
  progress.recordBytes = std::max(progress.recordBytes, kRecordHeader + messageBytes);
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
