/*
 * Keeps one pending SocketError per thread; leaving one replaces any untaken one, and taking it
 * moves it out and empties the slot.
 */
#include "runtime/net/socket_error.h"

namespace ot {
namespace {

thread_local std::optional<SocketError> pendingError;

}  // namespace

void leaveSocketError(std::string message) { pendingError.emplace(std::move(message)); }

std::optional<SocketError> takeSocketError() {
  std::optional<SocketError> taken = std::move(pendingError);
  pendingError.reset();
  return taken;
}

}  // namespace ot
