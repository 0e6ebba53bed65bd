#include "monitor/feed/feed.h"

#include <algorithm>
#include <string>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/net/concurrent_accept.h"
#include "monitor/websocket/broadcast.h"

namespace ot {

void feedCycle(MonitorState& state, MonFeed& feed) {
  writeFeedJson(state, feed.snapshot, feed.snapshotCache);
  const std::string& snapshot = feed.snapshot;
  std::lock_guard<Mutex> hold(feed.clientsLock);
  const std::vector<bool> delivered =
      broadcastWebSocketFrame(feed.clients, 1, snapshot.data(), static_cast<uint32_t>(snapshot.size()),
                              feed.limits.sendDeadlineMs);
  std::vector<std::shared_ptr<WebSocket>> kept;
  kept.reserve(feed.clients.size());
  for (size_t i = 0; i < feed.clients.size(); ++i) {
    if (delivered[i]) kept.push_back(std::move(feed.clients[i]));
  }
  feed.admitted.leave(static_cast<int32_t>(feed.clients.size() - kept.size()));
  feed.clients.swap(kept);
}

void runFeed(std::shared_ptr<MonitorState> state, std::shared_ptr<MonFeed> feed,
             std::stop_token stop) {
  std::optional<Thread> acceptor = startThread([feed, stop] { acceptFeedClients(feed, stop); });
  do {
    feedCycle(*state, *feed);
  } while (sleepUnlessStopped(feed->limits.periodMs, stop));
  if (acceptor) threadJoin(*acceptor);
}

void acceptFeedClients(std::shared_ptr<MonFeed> feed, std::stop_token stop) {
  const int32_t clientsMax = static_cast<int32_t>(std::min<size_t>(feed->limits.clientsMax, INT32_MAX));
  acceptConcurrently(
      *feed->server->listener, feed->limits.handshakesMax,
      [feed, clientsMax](SocketRef accepted) {
        bool admitted = false;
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
