// The node poller: one thread that browses for daemons every 5 s and starts
// a check of every node about once a second through the client side of the
// daemon protocol. A node that is offline, or whose worker is lost, gets a
// fresh ParRemoteWorker and a full handshake; an online node gets a
// heartbeat. Each check runs on a thread of its own, and a node is checked
// again only once its last check ended, so a daemon that stalls holds up
// only its own node; every wait of a check is bounded by the worker's
// timing. Heartbeats and handshakes have places of their own, so no
// heartbeat waits behind the handshakes of nodes that do not answer; when
// a kind's places are all taken, a freed one goes to the waiting node whose
// last turn began longest ago (round robin), so a node that never answers
// costs each turn at most its own handshake time-out. All network work runs outside the monitor
// lock, which is held only to copy the node list and to store each node's
// result; only the one check of a node running replaces its worker, so it
// reads worker and online without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "monitor/net/slot_count.h"
#include "monitor/poller/announced_turns.h"
#include "monitor/state/monitor_state.h"
#include "remote/remote_worker.h"
#include "runtime/mdns/mdns_packet.h"

namespace ot {

// The daemons of the pool on the network: a browse that always lasts 300 ms.
std::vector<MdnsService> browsePool(std::string_view pool);

struct PollerTiming {
  int64_t browseEveryMicros = 5'000'000;  // a pass browses when the last browse began longer ago
  int32_t passPauseMs = 1000;             // the sleep after each pass
  int32_t heartbeatsMax = 256;            // heartbeats of online nodes running at once
  int32_t handshakesMax = 256;            // fresh connections of other nodes running at once
  RemoteTiming remote;                    // the waits of each node's worker
  std::function<std::vector<MdnsService>(std::string_view pool)> browse = browsePool;
  int64_t (*clock)() = monotonicMicros;   // microseconds
};

// One heartbeat on a worker's open control link: true when a new PONG came
// within the worker's reply wait (its figures are then refreshed).
bool pingRemoteWorker(ParRemoteWorker& worker);

class NodePoller {
 public:
  NodePoller(std::shared_ptr<MonitorState> state, PollerTiming timing);
  // Waits for the checks still running.
  ~NodePoller();
  NodePoller(const NodePoller&) = delete;
  NodePoller& operator=(const NodePoller&) = delete;

  // One pass: the browse when it is due (so the first pass browses at
  // once), its daemons added in their turn (announced_turns.h), then a
  // check started for every node (the nodes the browse found
  // included) whose last check has ended, while its kind has a free place,
  // the nodes whose last turn began longest ago first (never: first of
  // all, in list order); a node left without a place waits for a later
  // pass. Returns without waiting for the checks.
  void startPass();
  // startPass, then waits until no check runs.
  void pass();
  // Passes with their pauses until a stop is asked (the default token
  // never asks); then waits for the checks still running.
  void run(std::stop_token stop = {});

 private:
  using NodeRef = std::shared_ptr<MonNode>;
  // Starts checks of the nodes, of one kind, in turn order while places
  // of that kind are free.
  void startInTurn(std::vector<NodeRef>& nodes, bool handshake, SlotCount& places, int32_t placesMax);
  void visit(MonNode& node, bool handshake);
  void storeResult(MonNode& node, std::shared_ptr<ParRemoteWorker> fresh, bool online);
  void release(const MonNode& node, SlotCount& places);
  void waitForChecks();

  std::shared_ptr<MonitorState> state_;
  PollerTiming timing_;
  int64_t lastBrowseMicros_ = -10'000'000;
  bool announcedCapMet_ = false;          // its line is printed once
  AnnouncedTurns turns_;                  // the order announced names try for a place
  SlotCount heartbeats_;                  // heartbeats running
  SlotCount handshakes_;                  // fresh connections running
  std::mutex checkingLock_;               // guards checking_
  std::vector<const MonNode*> checking_;  // the nodes of the running checks
  // When each node's last check began, by the poller's clock; the pass
  // thread's alone. Only nodes still listed are kept.
  std::map<NodeRef, int64_t> turnBegan_;
};

}  // namespace ot
