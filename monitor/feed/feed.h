// The feed: every 500 ms one FeedSnapshot (feed_snapshot.h) goes as a
// WebSocket text frame to every connected page. The feed thread builds the
// snapshot under the monitor lock, then queues it for every client and, until
// the next cycle, writes each client's queue as its socket takes it, so no
// client's send waits on another's (broadcast.h). It holds the client-list
// lock only to copy the list and to take the dropped clients out of it,
// never while it sends, and never together with the monitor lock; its
// accept thread gives each new connection a thread of its own for the
// handshake, outside the lock, which is held only to append an admitted
// client. The count of admitted clients has its own small lock. After the
// handshake the feed reads only its clients' answers to its pings.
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
  // From the end of one cycle to the start of the next, in which the
  // clients' queues are written.
  int32_t periodMs = 500;
  // A client that has not taken the whole of a snapshot queued longer ago
  // than this, or has not answered the ping after one, is dropped, so a
  // page that stopped reading cannot hold its place, nor the snapshots
  // queued for it, for longer; the others are not held up at all.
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
  std::vector<std::shared_ptr<WebSocket>> serving;  // the feed thread's: the clients of this cycle
  std::string snapshot;  // the feed thread's: the last snapshot, its storage reused
  FeedJsonCache snapshotCache;  // the feed thread's, for the snapshots of this monitor
};

// One cycle: builds a snapshot and queues it for every client, handing each
// what its socket takes at once; the clients that closed or fell behind are
// dropped.
void feedCycle(MonitorState& state, MonFeed& feed);

// Between two cycles: writes the queued snapshots as the clients' sockets
// take them for one period, dropping those that fall behind; false once a
// stop is asked.
bool serveUntilNextCycle(MonFeed& feed, std::stop_token stop);

// The feed thread: starts the accept thread, then runs a cycle and serves
// the clients for a period after it, over and over until a stop is asked
// (the default token never asks), and then waits for the accept thread to
// end.
void runFeed(std::shared_ptr<MonitorState> state, std::shared_ptr<MonFeed> feed,
             std::stop_token stop = {});

// The accept thread: answers handshakes, each on a thread of its own,
// until a stop is asked; then returns once they have ended.
void acceptFeedClients(std::shared_ptr<MonFeed> feed, std::stop_token stop = {});

}  // namespace ot
