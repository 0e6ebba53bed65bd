#include "runtime/tls/tls_record_wait.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "runtime/base/clock.h"
#include "runtime/net/socket_poll.h"

namespace ot {

namespace {

// A record's header: type (1 byte), version (2), length (2, big-endian).
constexpr int kHeaderBytes = 5;
// The longest record a TLS peer may send (2^14 bytes and 2048 of expansion);
// a header announcing more is the library's to refuse, not to wait for.
constexpr int kRecordBytesMax = kHeaderBytes + (1 << 14) + 2048;

bool isTcp(int handle) {
  int protocol = 0;
  socklen_t length = sizeof protocol;
  return getsockopt(handle, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 &&
         protocol == IPPROTO_TCP;
}

// Bytes the socket holds unread, or -1.
int queuedBytes(int handle) {
  int queued = 0;
  return ioctl(handle, FIONREAD, &queued) == 0 ? queued : -1;
}

// The socket's receive low-water mark, put back as it was when this ends:
// poll reports a TCP socket readable only once it holds that many bytes
// (or the connection has ended).
class LowWater {
 public:
  explicit LowWater(int handle) : handle_(handle) {
    socklen_t length = sizeof had_;
    known_ = getsockopt(handle_, SOL_SOCKET, SO_RCVLOWAT, &had_, &length) == 0;
  }
  ~LowWater() {
    if (changed_) (void)setsockopt(handle_, SOL_SOCKET, SO_RCVLOWAT, &had_, sizeof had_);
  }
  LowWater(const LowWater&) = delete;
  LowWater& operator=(const LowWater&) = delete;

  bool set(int bytes) {
    if (!known_) return false;
    changed_ = true;
    return setsockopt(handle_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
  }

 private:
  int handle_;
  int had_ = 1;
  bool known_ = false;
  bool changed_ = false;
};

}  // namespace

bool waitForWholeRecord(int handle, int64_t endsMicros) {
  if (!isTcp(handle)) return true;
  LowWater lowWater(handle);
  int needed = kHeaderBytes;
  for (bool lengthKnown = false;;) {
    if (queuedBytes(handle) < needed) {
      if (!lowWater.set(needed)) return true;
      pollfd entry{handle, POLLIN, 0};
      const int ready = pollRetrying(&entry, 1, millisecondsBefore(endsMicros));
      if (ready == 0) return false;
      // An end, an error, or a socket that woke short of the mark: the
      // read sees to it (under its receive bound).
      if (ready < 0 || queuedBytes(handle) < needed) return true;
    }
    if (lengthKnown) return true;
    uint8_t header[kHeaderBytes];
    if (recv(handle, header, kHeaderBytes, MSG_PEEK | MSG_DONTWAIT) != kHeaderBytes) return true;
    needed = kHeaderBytes + (header[3] << 8 | header[4]);
    if (needed > kRecordBytesMax) return true;
    lengthKnown = true;
  }
}

}  // namespace ot
