/*
 * Runs the monitor's polling passes. A pass may browse the pool and add its daemons in the order
 * AnnouncedTurns gives. It then starts one detached check thread per node that has no check
 * running: a handshake for a node without a usable online worker, a heartbeat otherwise. checking_
 * keeps a node from having two checks at once, and SlotCount caps each kind; release undoes both.
 * Results reach MonitorState only in storeResult, under its lock, and turnBegan_ gives a free
 * place to the node whose last check began longest ago.
 */
#include "monitor/poller/node_poller.h"

#include <algorithm>
#include <limits>

#include "protocol/catalogue.h"
#include "runtime/base/print.h"
#include "runtime/mdns/mdns_browse.h"

namespace ot {
std::vector<MdnsService> browsePool(std::string_view pool) {
  return discoverDaemons(pool, kProtocolVersion, 300, 200, 300);
}

bool pingRemoteWorker(ParRemoteWorker& worker) {
  // Each step returns false at once, so a closed link or failed send waits for no PONG.
  if (!worker.controlLinkOpen()) return false;
  if (!worker.sendPing(kPingHeartbeat, 0)) return false;
  return worker.awaitPong();
}

NodePoller::NodePoller(std::shared_ptr<MonitorState> state, PollerTiming timing)
    : state_(std::move(state)), timing_(std::move(timing)) {}

// Check threads are detached yet use this and its SlotCounts, so the poller must outlive them.
NodePoller::~NodePoller() { waitForChecks(); }

void NodePoller::waitForChecks() {
  heartbeats_.waitAllLeft();
  handshakes_.waitAllLeft();
}

void NodePoller::pass() {
  startPass();
  waitForChecks();
}

void NodePoller::release(const MonNode& node, SlotCount& places) {
  {
    // The place is given up last, after the thread's last use of checking_, so waitForChecks
    // returning means no thread still touches it.
    std::lock_guard<std::mutex> hold(checkingLock_);
    std::erase(checking_, &node);
  }
  places.leave();
}

void NodePoller::startPass() {
  const int64_t now = timing_.clock();
  // Strictly greater: exactly browseEveryMicros after the last browse is not yet due. The start
  // value of 10 s before zero makes the first pass browse at any nonnegative clock.
  if (now - lastBrowseMicros_ > timing_.browseEveryMicros) {
    const auto watched = [this](const MdnsService& service) {
      return isWatched(*state_, nodeKey(service.host, service.port));
    };
    for (const MdnsService& service : turns_.inTurn(timing_.browse(state_->poolName), watched)) {
      const Announcement added = addAnnouncedNode(*state_, service.host, service.port, now);
      // Both outcomes mean the cap is met; announcedCapMet_ keeps the line to one print.
      if ((added == Announcement::refused || added == Announcement::replaced) && !announcedCapMet_) {
        announcedCapMet_ = true;
        printFormat("otwatch: multicast DNS announces more than %zu daemons; past them, one is watched only in the "
                    "place of one that never answered or has not answered for %lld s\n",
                    kAnnouncedNodesMax, static_cast<long long>(state_->announcedSilenceMicros / 1'000'000));
      }
      // No place frees while the browse's names are tried: none after this one gets one either.
      if (added == Announcement::refused) break;
      // Reached for every service not refused, those already watched included.
      turns_.placed(service);
    }
    // now was read before the browse, so the browse's own time counts toward the interval.
    lastBrowseMicros_ = now;
  }
  std::vector<NodeRef> nodes;
  {
    std::lock_guard<Mutex> hold(state_->lock);
    // A copy, so the checks below run without the monitor lock.
    nodes = state_->nodes;
  }
  // Entries hold NodeRefs, so dropping unlisted nodes keeps removed nodes from being kept alive
  // and the map bounded.
  std::erase_if(turnBegan_, [&nodes](const auto& entry) {
    return std::find(nodes.begin(), nodes.end(), entry.first) == nodes.end();
  });
  std::vector<NodeRef> heartbeats;
  std::vector<NodeRef> handshakes;
  {
    // A node not being checked has its last check's result stored: its
    // worker and online flag are read after that check let go of it.
    std::lock_guard<std::mutex> hold(checkingLock_);
    for (const NodeRef& node : nodes) {
      if (std::find(checking_.begin(), checking_.end(), node.get()) != checking_.end()) continue;
      const bool handshake = !node->worker || node->worker->isLost() || !node->online;
      (handshake ? handshakes : heartbeats).push_back(node);
    }
  }
  startInTurn(heartbeats, false, heartbeats_, timing_.heartbeatsMax);
  startInTurn(handshakes, true, handshakes_, timing_.handshakesMax);
}

void NodePoller::startInTurn(std::vector<NodeRef>& nodes, bool handshake, SlotCount& places, int32_t placesMax) {
  const auto turnBegan = [this](const NodeRef& node) {
    const auto found = turnBegan_.find(node);
    // A node never checked sorts with the minimum, ahead of all others; stable_sort keeps list
    // order among ties.
    return found == turnBegan_.end() ? std::numeric_limits<int64_t>::min() : found->second;
  };
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](const NodeRef& a, const NodeRef& b) { return turnBegan(a) < turnBegan(b); });
  for (const NodeRef& node : nodes) {
    // Once no place is free, the rest keep their older turnBegan_ and so go first at a later pass.
    if (!places.tryEnter(placesMax)) return;
    {
      std::lock_guard<std::mutex> hold(checkingLock_);
      // Listed before the thread starts, so a pass running meanwhile skips this node.
      checking_.push_back(node.get());
    }
    turnBegan_[node] = timing_.clock();
    std::optional<Thread> check = startThread([this, node, handshake, &places] {
      visit(*node, handshake);
      release(*node, places);
    });
    if (check) {
      threadDetach(*check);
    } else {
      // The thread did not start: release at once, or the node would stay in checking_ and never
      // be checked again.
      release(*node, places);
    }
  }
}

void NodePoller::visit(MonNode& node, bool handshake) {
  if (handshake) {
    // The fresh worker is stored only after its one handshake was tried, so
    // the feed never meets a worker that could still open a link.
    auto fresh = std::make_shared<ParRemoteWorker>(node.host, node.port, timing_.remote);
    // An empty name counts as a failed handshake; the worker is stored either way, replacing the
    // previous one.
    const bool online = !fresh->name().empty();
    storeResult(node, std::move(fresh), online);
  } else {
    // nullptr keeps the node's current worker.
    storeResult(node, nullptr, pingRemoteWorker(*node.worker));
  }
}

void NodePoller::storeResult(MonNode& node, std::shared_ptr<ParRemoteWorker> fresh, bool online) {
  std::shared_ptr<ParRemoteWorker> previous;  // released after the lock, closing its links there
  std::lock_guard<Mutex> hold(state_->lock);
  if (fresh) {
    previous = std::move(node.worker);
    node.worker = std::move(fresh);
  }
  // answered and lastSeenMicros change only on success, so an offline node keeps its last success
  // time.
  node.online = online;
  node.checked = true;
  if (online) {
    node.answered = true;
    node.lastSeenMicros = timing_.clock();
  }
}

void NodePoller::run(std::stop_token stop) {
  do {
    startPass();
  } while (sleepUnlessStopped(timing_.passPauseMs, stop));
  // Ensures no detached check outlives run.
  waitForChecks();
}

}  // namespace ot
