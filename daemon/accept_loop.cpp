#include "daemon/accept_loop.h"

#include <algorithm>

#include "daemon/connection_handler.h"
#include "daemon/pre_auth_gate.h"
#include "runtime/base/thread.h"

namespace ot {

namespace {

void serveConnectionThread(const std::shared_ptr<DaemonConnection>& record, PreAuthSlot& slot,
                           DaemonState& state) {
  serveConnection(*record->stream, *record->gpus, record->name, slot, state);
  closeStream(*record->stream);
  slot.release();
  record->done.store(1, std::memory_order_release);
}

}  // namespace

bool AcceptLoop::acceptOne(Socket& listener, int32_t timeoutMs) {
  SocketRef socket = acceptSocket(listener, timeoutMs);
  if (!socket) return false;
  setNoDelay(*socket);
  setSendTimeout(*socket, state_.timeouts.sendStallMs);
  std::erase_if(connections_, [](const std::shared_ptr<DaemonConnection>& record) {
    return record->done.load(std::memory_order_acquire) != 0;
  });
  if (!state_.preAuth.tryEnter()) {
    closeSocket(*socket);
    return true;
  }
  auto record = std::make_shared<DaemonConnection>();
  record->stream = std::make_shared<TlsStream>(socket);
  record->gpus = gpus_;
  record->name = name_;
  // The slot goes with the thread; a thread that does not start gives it
  // back and closes the socket here.
  auto slot = std::make_shared<PreAuthSlot>(state_.preAuth);
  DaemonState& state = state_;
  std::optional<Thread> thread = startThread(
      [record, slot, &state] { serveConnectionThread(record, *slot, state); });
  if (!thread) {
    closeStream(*record->stream);
    return true;
  }
  threadDetach(*thread);
  connections_.push_back(std::move(record));
  return true;
}

void AcceptLoop::run(Socket& listener) {
  while (listener.isOpen()) acceptOne(listener, -1);
}

bool AcceptLoop::allDone() const {
  return std::all_of(connections_.begin(), connections_.end(), [](const auto& record) {
    return record->done.load(std::memory_order_acquire) != 0;
  });
}

}  // namespace ot
