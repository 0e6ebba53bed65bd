#include "monitor/feed/feed.h"

#include <algorithm>
#include <string>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/net/concurrent_accept.h"
#include "monitor/net/deadline.h"
#include "monitor/net/socket_stream.h"
#include "monitor/websocket/broadcast.h"

namespace ot {
namespace {

// A feed that can be stopped looks at its token this often.
constexpr int32_t kStopLookMs = 100;
// What the system may hold of a client's unsent bytes (twice this): a ping
// it took is on its way, so a pong's wait runs from about when the client
// could read it, not from behind megabytes of snapshots held for a slow
// reader.
constexpr int32_t kClientSendBufferBytes = 128 * 1024;

// The dropped clients leave the list, and their places are free again.
void removeDropped(MonFeed& feed) {
  std::lock_guard<Mutex> hold(feed.clientsLock);
  const size_t before = feed.clients.size();
  std::erase_if(feed.clients, [](const std::shared_ptr<WebSocket>& client) { return !client->open; });
  feed.admitted.leave(static_cast<int32_t>(before - feed.clients.size()));
}

}  // namespace

void feedCycle(MonitorState& state, MonFeed& feed) {
  writeFeedJson(state, feed.snapshot, feed.snapshotCache);
  {
    std::lock_guard<Mutex> hold(feed.clientsLock);
    feed.serving = feed.clients;
  }
  queueWebSocketFrame(feed.serving, 1, feed.snapshot.data(), static_cast<uint32_t>(feed.snapshot.size()),
                      feed.limits.sendDeadlineMs);
  removeDropped(feed);
}

bool serveUntilNextCycle(MonFeed& feed, std::stop_token stop) {
  const Deadline nextCycle(feed.limits.periodMs);
  for (int32_t leftMs; (leftMs = nextCycle.remainingMs()) > 0 && !stop.stop_requested();) {
    const int32_t waitMs = stop.stop_possible() ? std::min(leftMs, kStopLookMs) : leftMs;
    const bool bytesLeft = writeQueuedFrames(feed.serving, waitMs, feed.limits.sendDeadlineMs);
    removeDropped(feed);
    if (!bytesLeft) return sleepUnlessStopped(nextCycle.remainingMs(), stop);
  }
  return !stop.stop_requested();
}

void runFeed(std::shared_ptr<MonitorState> state, std::shared_ptr<MonFeed> feed,
             std::stop_token stop) {
  std::optional<Thread> acceptor = startThread([feed, stop] { acceptFeedClients(feed, stop); });
  do {
    feedCycle(*state, *feed);
  } while (serveUntilNextCycle(*feed, stop));
  if (acceptor) threadJoin(*acceptor);
}

void acceptFeedClients(std::shared_ptr<MonFeed> feed, std::stop_token stop) {
  const int32_t clientsMax = static_cast<int32_t>(std::min<size_t>(feed->limits.clientsMax, INT32_MAX));
  acceptConcurrently(
      *feed->server->listener, feed->limits.handshakesMax,
      [feed, clientsMax](SocketRef accepted) {
        bool admitted = false;
        capSendBuffer(*accepted, kClientSendBufferBytes);
        std::shared_ptr<WebSocket> client = answerWebSocket(*feed->server, std::move(accepted), [&] {
          admitted = feed->admitted.tryEnter(clientsMax);
          return admitted;
        });
        if (!client) {
          if (admitted) feed->admitted.leave();  // the 101 could not be sent
          return;
        }
        std::lock_guard<Mutex> hold(feed->clientsLock);
        feed->clients.push_back(std::move(client));
      },
      stop);
}

}  // namespace ot
