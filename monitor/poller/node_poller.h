// The node poller: one thread that browses for daemons every 5 s and checks
// every node about once a second through the client side of the daemon
// protocol. A node that is offline, or whose worker is lost, gets a fresh
// ParRemoteWorker and a full handshake; an online node gets a heartbeat.
// Every wait of a check is bounded by the worker's timing, so a daemon that
// stalls fails its worker instead of freezing the poller. All network work
// runs outside the monitor lock, which is held only to copy the node list
// and to store each node's result; only this thread replaces a node's
// worker, so it reads worker and online without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "monitor/state/monitor_state.h"
#include "remote/remote_worker.h"
#include "runtime/mdns/mdns_packet.h"

namespace ot {

// The daemons of the pool on the network: a browse that always lasts 300 ms.
std::vector<MdnsService> browsePool(std::string_view pool);

struct PollerTiming {
  int64_t browseEveryMicros = 5'000'000;  // a pass browses when the last browse began longer ago
  int32_t passPauseMs = 1000;             // the sleep after each pass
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

  // One pass: the browse when it is due (so the first pass browses at
  // once), then a visit to every node in list order, those the browse found
  // included.
  void pass();
  // Passes with their pauses until a stop is asked (the default token never asks).
  void run(std::stop_token stop = {});

 private:
  void visit(MonNode& node);
  void storeResult(MonNode& node, std::shared_ptr<ParRemoteWorker> fresh, bool online);

  std::shared_ptr<MonitorState> state_;
  PollerTiming timing_;
  int64_t lastBrowseMicros_ = -10'000'000;
};

}  // namespace ot
