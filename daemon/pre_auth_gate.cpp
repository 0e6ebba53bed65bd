#include "daemon/pre_auth_gate.h"

#include <sys/socket.h>

#include <algorithm>

namespace ot {

PreAuthSlot PreAuthGate::enter(std::string source, int socketHandle) {
  std::lock_guard hold(preAuthLock_);
  const int32_t share = std::max(1, capacity_ / kPreAuthShareDivisor);
  const auto fromSource = std::count_if(entries_.begin(), entries_.end(),
                                        [&](const Entry& entry) { return entry.source == source; });
  if (fromSource >= share) {
    dropOldest(&source);
  } else if (static_cast<int32_t>(entries_.size()) >= capacity_) {
    dropOldest(nullptr);
  }
  const uint64_t id = nextId_++;
  entries_.push_back({id, std::move(source), socketHandle, false});
  return PreAuthSlot(*this, id);
}

void PreAuthGate::dropOldest(const std::string* source) {
  auto candidate = entries_.end();
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (source != nullptr && entry->source != *source) continue;
    if (!entry->spoke) {
      candidate = entry;
      break;
    }
    if (candidate == entries_.end()) candidate = entry;
  }
  if (candidate == entries_.end()) return;
  ::shutdown(candidate->socket, SHUT_RDWR);
  entries_.erase(candidate);
  ++dropped_;
}

void PreAuthGate::leave(uint64_t id) {
  std::lock_guard hold(preAuthLock_);
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (entry != entries_.end()) entries_.erase(entry);
}

void PreAuthGate::markSpoke(uint64_t id) {
  std::lock_guard hold(preAuthLock_);
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (entry != entries_.end()) entry->spoke = true;
}

int32_t PreAuthGate::held() const {
  std::lock_guard hold(preAuthLock_);
  return static_cast<int32_t>(entries_.size());
}

uint64_t PreAuthGate::dropped() const {
  std::lock_guard hold(preAuthLock_);
  return dropped_;
}

void PreAuthGate::setCapacity(int32_t capacity) {
  std::lock_guard hold(preAuthLock_);
  capacity_ = capacity;
}

PreAuthSlot& PreAuthSlot::operator=(PreAuthSlot&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = other.gate_;
    id_ = other.id_;
    other.gate_ = nullptr;
  }
  return *this;
}

void PreAuthSlot::markSpoke() {
  if (gate_ != nullptr) gate_->markSpoke(id_);
}

void PreAuthSlot::release() {
  if (gate_ != nullptr) gate_->leave(id_);
  gate_ = nullptr;
}

}  // namespace ot
