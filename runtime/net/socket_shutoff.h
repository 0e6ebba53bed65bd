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

namespace ot {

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
  // Whether the peer has sent anything: bytes wait unread on the socket,
  // or (TCP) the kernel has taken any byte of it, read or not. False when
  // empty.
  bool peerHasSent() const;

 private:
  int handle_ = -1;
};

}  // namespace ot
