/*
 * Waits until the listener is readable, then accepts without waiting; a failed accept sleeps
 * kFailedAcceptPauseMs before returning none.
 */
#include "monitor/net/paced_accept.h"

#include <chrono>
#include <thread>

namespace ot {

SocketRef acceptPaced(Socket& listener, int32_t timeoutMs) {
  if (listener.isOpen() && !waitReadable(listener, timeoutMs)) return nullptr;
  SocketRef accepted = acceptSocket(listener, 0);
  if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(kFailedAcceptPauseMs));
  return accepted;
}

}  // namespace ot
