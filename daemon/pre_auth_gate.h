// How many accepted connections may be on their way to authenticating at
// once: in their TLS handshake, or waiting for their first frame (AUTH or
// RESULTS). Each holds a slot from its accept until its first frame has been
// judged or it ends. No connection is refused for want of a slot: room is
// made by dropping an older one (its socket shut down, which ends its
// thread's wait), so peers that never authenticate can neither take every
// thread and descriptor of the daemon nor keep a program out. One source
// (an IPv4 address, an IPv6 /64) holds at most a share of the slots: a new
// connection from a source at its share drops that source's oldest; one
// that finds every slot taken drops the oldest of all. Either way a
// connection whose peer has sent nothing at all (silent) goes first, then
// one that has not finished its TLS handshake, then one waiting for its
// first frame.
//
// The accept loop enters, connection threads mark and leave; one lock
// (preAuthLock) guards the table and is held only inside these operations.
// The table holds a descriptor of its own for each connection's socket
// (SocketShutoff): the connection's thread closes its stream when the
// handshake or a read fails, possibly before it gives the slot back, and a
// shutdown through the number it closed could strike whatever socket was
// opened next.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "runtime/net/socket_shutoff.h"

namespace ot {

inline constexpr int32_t kPreAuthConnectionsMax = 64;
// The slots one source may hold: a quarter of them.
inline constexpr int32_t kPreAuthShareDivisor = 4;

class PreAuthSlot;

class PreAuthGate {
 public:
  explicit PreAuthGate(int32_t capacity = kPreAuthConnectionsMax) : capacity_(capacity) {}
  PreAuthGate(const PreAuthGate&) = delete;
  PreAuthGate& operator=(const PreAuthGate&) = delete;

  // A slot for a connection from `source` on the socket handle, room made
  // first as the header says.
  PreAuthSlot enter(std::string source, int socketHandle);

  int32_t held() const;
  // Connections dropped to make room, since start-up.
  uint64_t dropped() const;
  // Set at start-up, before the first connection (tests set a small one).
  void setCapacity(int32_t capacity);

 private:
  friend class PreAuthSlot;
  struct Entry {
    uint64_t id = 0;
    std::string source;
    SocketShutoff socket;
    bool spoke = false;  // finished its TLS handshake
  };
  void leave(uint64_t id);
  void markSpoke(uint64_t id);
  // Shuts down and forgets the oldest entry (of `source`, when not empty),
  // a silent one first. Under preAuthLock.
  void dropOldest(const std::string* source);

  mutable std::mutex preAuthLock_;
  int32_t capacity_;
  std::deque<Entry> entries_;  // oldest first
  uint64_t nextId_ = 1;
  uint64_t dropped_ = 0;
};

// One connection's slot, given back once (release, or when it goes). Owned
// by the connection's thread.
class PreAuthSlot {
 public:
  PreAuthSlot() = default;
  PreAuthSlot(PreAuthSlot&& other) noexcept : gate_(other.gate_), id_(other.id_) { other.gate_ = nullptr; }
  PreAuthSlot& operator=(PreAuthSlot&& other) noexcept;
  PreAuthSlot(const PreAuthSlot&) = delete;
  PreAuthSlot& operator=(const PreAuthSlot&) = delete;
  ~PreAuthSlot() { release(); }

  // The connection finished its TLS handshake: it is no longer silent.
  void markSpoke();
  void release();

 private:
  friend class PreAuthGate;
  PreAuthSlot(PreAuthGate& gate, uint64_t id) : gate_(&gate), id_(id) {}
  PreAuthGate* gate_ = nullptr;
  uint64_t id_ = 0;
};

}  // namespace ot
