// A second descriptor of a connected socket, owned by whoever may have to
// cut the connection from another thread. The owner's own descriptor may be
// closed at any moment (a failed read or write closes its stream), and its
// number then handed to the next socket or file the process opens; a
// shutdown through that number would strike the newcomer. A shutoff's
// descriptor names the same socket and stays valid until the shutoff goes,
// so a shutdown through it always reaches the connection it was made for
// (the socket itself lives on until both descriptors are closed). Not
// shared between threads without the owner's lock.
#pragma once

#include <cstdint>

namespace ot {

// How far the peer's first TLS record has come on a socket nobody has read
// yet: the bytes waiting unread, and the record's whole length (its 5-byte
// header and the body the header names; for a handshake record, no less
// than its first message, as long as the message's header says) once the
// header is in, else -1.
struct FirstRecordProgress {
  int64_t unread = 0;
  int64_t recordBytes = -1;
  bool whole() const { return recordBytes >= 0 && unread >= recordBytes; }
};

// A TCP connection's traffic as the kernel counts it, read or not: the
// peer's bytes received and this end's bytes sent, and how long ago (ms)
// data last came and last went. known is false where the kernel tells
// nothing (not TCP, or the descriptor is gone).
struct TcpProgress {
  bool known = false;
  uint64_t received = 0;
  uint64_t sent = 0;
  uint32_t receivedMsAgo = 0;
  uint32_t sentMsAgo = 0;
};

class SocketShutoff {
 public:
  SocketShutoff() = default;
  // A descriptor of the socket behind this handle; none (empty) when it
  // cannot be had (no descriptor left, or -1 given).
  explicit SocketShutoff(int socketHandle);
  ~SocketShutoff();
  SocketShutoff(SocketShutoff&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  SocketShutoff& operator=(SocketShutoff&& other) noexcept;
  SocketShutoff(const SocketShutoff&) = delete;
  SocketShutoff& operator=(const SocketShutoff&) = delete;

  bool empty() const { return handle_ < 0; }
  int handle() const { return handle_; }  // -1 when empty
  // Ends the connection both ways; abortive: its close resets it, dropping
  // what the kernel still holds for the peer. Nothing when empty.
  void shutDown(bool abortive = false) const;
  // Whether bytes wait unread on the socket (FIONREAD). False when empty.
  bool hasUnreadBytes() const;
  // Whether the peer has sent anything: bytes wait unread, or (TCP) the
  // kernel has taken any byte of it, read or not (TCP_INFO, a dearer
  // call). False when empty.
  bool peerHasSent() const;
  // The first record's progress, by peeking (nothing is consumed); for a
  // socket whose first byte nobody has read. Empty: nothing unread.
  FirstRecordProgress firstRecord() const;
  // The kernel's counts of the connection's traffic (TCP_INFO).
  TcpProgress tcpProgress() const;

 private:
  int handle_ = -1;
};

}  // namespace ot
