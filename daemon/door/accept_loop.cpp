#include "daemon/door/accept_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <string>

#include "daemon/door/connection_handler.h"
#include "runtime/base/thread.h"

namespace ot {

namespace {

void serveConnectionThread(const std::shared_ptr<DaemonConnection>& record, PreAuthSlot& slot,
                           DaemonState& state) {
  // Unread until its turn: closed when it was dropped for another or
  // waited past the handshake's deadline.
  if (slot.awaitTurn()) serveConnection(*record->stream, *record->gpus, record->name, slot, state);
  slot.release();  // the gate's descriptor of the socket goes with it: the close ends it
  closeStream(*record->stream);
  record->done.store(1, std::memory_order_release);
}

// The source a connection's share of the pre-authentication slots is
// counted by: the peer's IPv4 address, or the /64 of its IPv6 address (one
// host may hold a whole /64); the address bytes, empty when unknown.
std::string sourceOf(const Socket& socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket.handle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), 8);
  }
  return {};
}

}  // namespace

bool AcceptLoop::acceptOne(Socket& listener, int32_t timeoutMs) {
  // While the door's waiting list is full of peers none of which may be
  // closed, newcomers wait in the listen queue instead of being cut.
  if (!preAuth_.awaitRoom(timeoutMs < 0 ? INT32_MAX : timeoutMs)) return false;
  SocketRef socket = acceptSocket(listener, timeoutMs);
  if (!socket) return false;
  setNoDelay(*socket);
  setSendTimeout(*socket, state_.timeouts.sendStallMs);
  std::erase_if(connections_, [](const std::shared_ptr<DaemonConnection>& record) {
    return record->done.load(std::memory_order_acquire) != 0;
  });
  auto slot = std::make_shared<PreAuthSlot>(preAuth_.enter(sourceOf(*socket), socket->handle()));
  auto record = std::make_shared<DaemonConnection>();
  record->stream = std::make_shared<TlsStream>(socket);
  record->gpus = gpus_;
  record->name = name_;
  // The slot goes with the thread; a thread that does not start gives it
  // back and closes the socket here.
  DaemonState& state = state_;
  std::optional<Thread> thread = startThread(
      [record, slot, &state] { serveConnectionThread(record, *slot, state); });
  if (!thread) {
    slot->release();
    closeStream(*record->stream);
    return true;
  }
  threadDetach(*thread);
  connections_.push_back(std::move(record));
  return true;
}

void AcceptLoop::run(Socket& listener) {
  // The wait ends every second, for the block-copy pool and the spare frame
  // buffers to let go of what lay idle too long.
  constexpr int32_t kIdleCheckMs = 1000;
  while (listener.isOpen()) {
    // Every connection already waiting is taken before anything else, so
    // that the listen queue empties as fast as it fills when many programs
    // start at once.
    if (acceptOne(listener, kIdleCheckMs)) {
      while (acceptOne(listener, 0)) {
      }
    }
    state_.blockCopies.releaseIdle();
    state_.spareFrameBuffers.releaseIdle();
  }
}

bool AcceptLoop::allDone() const {
  return std::all_of(connections_.begin(), connections_.end(), [](const auto& record) {
    return record->done.load(std::memory_order_acquire) != 0;
  });
}

}  // namespace ot
