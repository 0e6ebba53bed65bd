/*
 * Reads and writes whole byte runs on a Socket through the system's send and recv, retrying after
 * EINTR. The exact reads share one loop, readExactWaiting, and differ only in how long each wait
 * for bytes may last. The "some" calls never block: socketReceiveSome receives only after a
 * zero-time readiness check, and socketSendSome sends with MSG_DONTWAIT. socketSendAllWithin
 * builds on socketSendSome, polling for room between sends. A receive of 0 bytes (the peer's end)
 * or a failed send or receive closes the socket, so later calls see it closed and return false or
 * -1 at once.
 */
#include "monitor/net/socket_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/socket.h>

#include "monitor/net/deadline.h"
#include "runtime/net/socket_poll.h"

namespace ot {

namespace {

// Exactly n bytes, each wait for readiness by waitForBytes (false: give up,
// the socket stays open).
template <class WaitForBytes>
bool readExactWaiting(Socket& socket, void* destination, uint32_t n, WaitForBytes waitForBytes) {
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint32_t filled = 0;
  // With n = 0 the loop never runs, so the read is true without waiting or touching the socket.
  // Example: ten bytes sent as 5 and 5 take two rounds, with filled going 0, 5, 10.
  while (filled < n) {
    if (!waitForBytes()) return false;
    // The rest is at most 2^32 - 1 bytes; one receive takes at most 2^31 - 1.
    const uint32_t rest = n - filled;
    const int32_t got = socketReceiveSome(socket, out + filled,
                                          static_cast<int32_t>(std::min<uint32_t>(rest, INT32_MAX)));
    if (got < 0) return false;
    // A 0 means nothing was ready after the wait; it ends the read only once the socket has been
    // closed, otherwise the loop waits again.
    if (got == 0 && !socket.isOpen()) return false;
    filled += static_cast<uint32_t>(got);
  }
  return true;
}

}  // namespace

bool socketReadExact(Socket& socket, void* destination, uint32_t n, int32_t timeoutMs) {
  return readExactWaiting(socket, destination, n, [&] { return waitReadable(socket, timeoutMs); });
}

bool socketReadExactWithin(Socket& socket, void* destination, uint32_t n, int32_t deadlineMs) {
  // One deadline for the whole read: each wait gets only what remains of it, so a peer sending a
  // byte just before every wait runs out cannot stretch the read.
  const Deadline deadline(deadlineMs);
  return readExactWaiting(socket, destination, n, [&] {
    const int32_t leftMs = deadline.remainingMs();
    return leftMs > 0 && waitReadable(socket, leftMs);
  });
}

bool socketSendAll(Socket& socket, const void* bytes, uint32_t n) {
  if (!socket.isOpen()) return false;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint32_t sent = 0;
  while (sent < n) {
    const ssize_t done = send(socket.handle(), in + sent, n - sent, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR) continue;
    // A send of 0 bytes for a non-zero length is treated like an error and closes the socket.
    if (done <= 0) {
      closeSocket(socket);
      return false;
    }
    sent += static_cast<uint32_t>(done);
  }
  return true;
}

int64_t socketSendSome(Socket& socket, const void* bytes, uint32_t n) {
  if (!socket.isOpen()) return -1;
  ssize_t done;
  do {
    done = send(socket.handle(), bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (done < 0 && errno == EINTR);
  if (done >= 0) return done;
  // A full buffer is not a failure: the socket stays open and the caller decides whether to wait.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  closeSocket(socket);
  return -1;
}

bool socketSendAllWithin(Socket& socket, const void* bytes, uint32_t n, int32_t deadlineMs) {
  if (!socket.isOpen()) return false;
  const Deadline deadline(deadlineMs);
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint32_t sent = 0;
  while (sent < n) {
    const int64_t took = socketSendSome(socket, in + sent, n - sent);
    if (took < 0) return false;
    sent += static_cast<uint32_t>(took);
    // Breaks before polling, so a send that fits at once never waits on the deadline.
    if (sent == n) break;
    const int32_t leftMs = deadline.remainingMs();
    pollfd entry{socket.handle(), POLLOUT, 0};
    // A deadline already spent gives up without polling; the socket is left open for the caller.
    if (leftMs == 0 || pollRetrying(&entry, 1, leftMs) <= 0) return false;
  }
  return true;
}

bool socketSendText(Socket& socket, std::optional<std::string_view> text) {
  if (!text) return false;
  return socketSendAll(socket, text->data(), static_cast<uint32_t>(text->size()));
}

int32_t socketReceiveSome(Socket& socket, void* destination, int32_t n) {
  if (!socket.isOpen()) return -1;
  // The zero-time readiness check keeps recv from blocking when nothing has arrived.
  if (n <= 0 || !waitReadable(socket, 0)) return 0;
  ssize_t got;
  do {
    got = recv(socket.handle(), destination, static_cast<size_t>(n), 0);
  } while (got < 0 && errno == EINTR);
  // recv returning 0 is the peer's end of the stream; both it and an error close the socket.
  if (got <= 0) {
    closeSocket(socket);
    return -1;
  }
  return static_cast<int32_t>(got);
}

std::optional<std::vector<uint8_t>> socketReceiveData(Socket& socket, uint32_t n) {
  // At least one element, so data() points into storage even for n = 0; the receive then returns 0
  // and the resize leaves the vector empty.
  std::vector<uint8_t> bytes(n == 0 ? 1 : n);
  const int32_t got =
      socketReceiveSome(socket, bytes.data(), static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX)));
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

void capSendBuffer(const Socket& socket, int32_t bytes) {
  if (socket.isOpen()) (void)setsockopt(socket.handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace ot
