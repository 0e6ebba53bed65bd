// The feed: every 500 ms one FeedSnapshot (feed_snapshot.h) goes as a
// WebSocket text frame to every connected page. The feed thread builds the
// snapshot under the monitor lock, then sends it under the client-list lock
// (the two are never held together); its accept thread takes new clients,
// one handshake at a time outside the lock, and holds the lock only to
// append. The feed never reads from a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/state/monitor_state.h"
#include "monitor/websocket/websocket_server.h"
#include "runtime/base/thread.h"

namespace ot {

struct FeedLimits {
  int32_t periodMs = 500;  // the sleep between two cycles
  // One cycle's send to all clients ends by then; a client that has not
  // taken the whole snapshot is dropped, so a page that stopped reading
  // cannot hold up the others or the accept thread for longer.
  int32_t sendDeadlineMs = 2000;
  // Clients served at once; a client accepted beyond it is closed at once
  // (its page retries later).
  size_t clientsMax = 64;
};

struct MonFeed {
  std::unique_ptr<WebSocketServer> server;  // on the feed port (page port + 1)
  Mutex clientsLock;                        // guards clients
  std::vector<std::shared_ptr<WebSocket>> clients;  // open clients in accept order
  FeedLimits limits;
  std::string snapshot;  // the feed thread's: the last snapshot, its storage reused
  FeedJsonCache snapshotCache;  // the feed thread's, for the snapshots of this monitor
};

// One cycle: builds a snapshot, sends it to every client within the send
// deadline, and keeps only the clients that took it.
void feedCycle(MonitorState& state, MonFeed& feed);

// The feed thread: starts the accept thread, then runs a cycle every
// period until a stop is asked (the default token never asks), and then
// waits for the accept thread to end.
void runFeed(std::shared_ptr<MonitorState> state, std::shared_ptr<MonFeed> feed,
             std::stop_token stop = {});

// The accept thread: takes clients until a stop is asked.
void acceptFeedClients(std::shared_ptr<MonFeed> feed, std::stop_token stop = {});

}  // namespace ot
