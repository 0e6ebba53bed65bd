#include "monitor/feed/feed.h"

#include <string>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/websocket/broadcast.h"

namespace ot {
namespace {

// A loop that can be stopped looks at its token this often.
constexpr int32_t kStopLookMs = 100;

}  // namespace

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
  const int32_t waitMs = stop.stop_possible() ? kStopLookMs : -1;
  while (!stop.stop_requested()) {
    std::shared_ptr<WebSocket> client = acceptWebSocket(*feed->server, waitMs);
    if (!client) continue;
    std::lock_guard<Mutex> hold(feed->clientsLock);
    if (feed->clients.size() < feed->limits.clientsMax) {
      feed->clients.push_back(std::move(client));
    } else {
      failWebSocket(*client);
    }
  }
}

}  // namespace ot
