#include "daemon/pre_auth_gate.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace ot {

namespace {

// True when the peer has sent not one byte on the socket (a connection that
// has begun its TLS handshake has sent its hello); false when unknown.
bool peerSentNothing(int socket) {
  if (socket < 0) return false;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return false;
  }
  return info.tcpi_bytes_received == 0;
}

}  // namespace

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
  entries_.push_back({id, std::move(source), SocketShutoff(socketHandle), false});
  return PreAuthSlot(*this, id);
}

void PreAuthGate::dropOldest(const std::string* source) {
  // The oldest that has sent nothing, else the oldest still in its TLS
  // handshake, else the oldest.
  auto silent = entries_.end();
  auto inHandshake = entries_.end();
  auto oldest = entries_.end();
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (source != nullptr && entry->source != *source) continue;
    if (oldest == entries_.end()) oldest = entry;
    if (entry->spoke) continue;
    if (inHandshake == entries_.end()) inHandshake = entry;
    if (peerSentNothing(entry->socket.handle())) {
      silent = entry;
      break;
    }
  }
  auto candidate = silent != entries_.end() ? silent : inHandshake != entries_.end() ? inHandshake : oldest;
  if (candidate == entries_.end()) return;
  candidate->socket.shutDown();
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
