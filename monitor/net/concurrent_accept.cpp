/*
 * Serves each accepted connection on a detached thread, with a shared SlotCount bounding how many
 * run at once. On every path below, the slot taken by enter is given back by one leave. Before
 * returning, the function waits until every slot has left.
 */
#include "monitor/net/concurrent_accept.h"

#include <memory>

#include "monitor/net/paced_accept.h"
#include "runtime/base/thread.h"

namespace ot {
namespace {

// A loop that can be stopped looks at its token this often.
constexpr int32_t kStopLookMs = 100;

}  // namespace

void acceptConcurrently(Socket& listener, int32_t max, const std::function<void(SocketRef)>& serve,
                        std::stop_token stop) {
  // When a stop can be asked, waits are cut to 100 ms so the token is looked at; otherwise they
  // have no limit.
  const int32_t waitMs = stop.stop_possible() ? kStopLookMs : -1;
  auto serving = std::make_shared<SlotCount>();
  while (serving->enter(max, stop)) {
    SocketRef accepted;
    while (!accepted && !stop.stop_requested()) accepted = acceptPaced(listener, waitMs);
    // No connection means a stop was asked, so the slot just entered is given back here.
    if (!accepted) {
      serving->leave();
      break;
    }
    std::optional<Thread> thread = startThread([serving, serve, accepted] {
      serve(accepted);
      serving->leave();
    });
    if (thread) {
      threadDetach(*thread);
    } else {
      closeSocket(*accepted);
      serving->leave();
    }
  }
  serving->waitAllLeft();
}

}  // namespace ot
