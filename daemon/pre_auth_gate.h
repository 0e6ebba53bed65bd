// How many accepted connections may be on their way to authenticating at
// once: in their TLS handshake, or waiting for their first frame (AUTH or
// RESULTS). Each holds a slot from its accept until its first frame has been
// judged or it ends; a connection that finds every slot taken is closed at
// once, so peers that never authenticate cannot take every thread and
// descriptor of the daemon. The accept loop takes slots, connection threads
// give them back; the count is one atomic word.
#pragma once

#include <atomic>
#include <cstdint>

namespace ot {

inline constexpr int32_t kPreAuthConnectionsMax = 64;

class PreAuthGate {
 public:
  explicit PreAuthGate(int32_t capacity = kPreAuthConnectionsMax) : capacity_(capacity) {}
  PreAuthGate(const PreAuthGate&) = delete;
  PreAuthGate& operator=(const PreAuthGate&) = delete;

  // Takes a slot; false, taking none, when all are held.
  bool tryEnter() {
    int32_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held >= capacity_.load(std::memory_order_relaxed)) return false;
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
    return true;
  }
  void leave() { held_.fetch_sub(1, std::memory_order_acq_rel); }

  int32_t held() const { return held_.load(std::memory_order_acquire); }
  // Set at start-up, before the first connection (tests set a small one).
  void setCapacity(int32_t capacity) { capacity_.store(capacity, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> held_{0};
  std::atomic<int32_t> capacity_;
};

// One connection's slot, given back once (release, or when it goes). Owned
// by the connection's thread.
class PreAuthSlot {
 public:
  PreAuthSlot() = default;
  explicit PreAuthSlot(PreAuthGate& gate) : gate_(&gate) {}
  PreAuthSlot(PreAuthSlot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  PreAuthSlot& operator=(PreAuthSlot&& other) noexcept {
    if (this != &other) {
      release();
      gate_ = other.gate_;
      other.gate_ = nullptr;
    }
    return *this;
  }
  PreAuthSlot(const PreAuthSlot&) = delete;
  PreAuthSlot& operator=(const PreAuthSlot&) = delete;
  ~PreAuthSlot() { release(); }

  void release() {
    if (gate_ != nullptr) gate_->leave();
    gate_ = nullptr;
  }

 private:
  PreAuthGate* gate_ = nullptr;
};

}  // namespace ot
