// The feed: every 500 ms one FeedSnapshot (feed_snapshot.h) goes as a
// WebSocket text frame to every connected page. The feed thread builds the
// snapshot under the monitor lock, then sends it under the client-list lock
// (the two are never held together); its accept thread gives each new
// connection a thread of its own for the handshake, outside the lock, which
// is held only to append an admitted client. The count of admitted clients
// has its own small lock, so a handshake never waits for a send. The feed
// never reads from a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/net/slot_count.h"
#include "monitor/state/monitor_state.h"
#include "monitor/websocket/websocket_server.h"
#include "runtime/base/thread.h"

namespace ot {

struct FeedLimits {
  int32_t periodMs = 500;  // the sleep between two cycles
  // One cycle's send to all clients ends by then; a client that has not
  // taken the whole snapshot, or has not taken a snapshot sent longer ago
  // than this, is dropped, so a page that stopped reading cannot hold up
  // the others, nor its place, for longer.
  int32_t sendDeadlineMs = 2000;
  // Clients served at once; an upgrade beyond it is refused with 503 before
  // the upgrade (its page retries later).
  size_t clientsMax = 64;
  // Opening handshakes read at once, each on a thread of its own; past it
  // further connections wait in the listen backlog.
  int32_t handshakesMax = 16;
};

struct MonFeed {
  std::unique_ptr<WebSocketServer> server;  // on the feed port (page port + 1)
  Mutex clientsLock;                        // guards clients
  std::vector<std::shared_ptr<WebSocket>> clients;  // open clients in accept order
  FeedLimits limits;
  SlotCount admitted;  // clients held or being answered with 101; at most clientsMax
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

// The accept thread: answers handshakes, each on a thread of its own,
// until a stop is asked; then returns once they have ended.
void acceptFeedClients(std::shared_ptr<MonFeed> feed, std::stop_token stop = {});

}  // namespace ot
