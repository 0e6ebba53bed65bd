// The pending socket error: a failing connectSocket or listenSocket returns
// none and leaves a SocketError with its message in a slot of the calling
// thread, which the caller takes right after the call and reports in its own
// words. The slot is thread_local, so it needs no lock and one thread never
// takes another's error.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace ot {

class SocketError {
 public:
  explicit SocketError(std::string message) : message_(std::move(message)) {}
  const std::string& errorMessage() const { return message_; }
  std::string describe() const { return "<Object>"; }

 private:
  std::string message_;
};

// Stores an error in this thread's slot, replacing one that was never taken.
void leaveSocketError(std::string message);

// Empties this thread's slot and returns what it held.
std::optional<SocketError> takeSocketError();

}  // namespace ot
