#include "monitor/poller/node_poller.h"

#include <algorithm>

#include "protocol/catalogue.h"
#include "runtime/mdns/mdns_browse.h"

namespace ot {
std::vector<MdnsService> browsePool(std::string_view pool) {
  return discoverDaemons(pool, kProtocolVersion, 300, 200, 300);
}

bool pingRemoteWorker(ParRemoteWorker& worker) {
  if (!worker.controlLinkOpen()) return false;
  if (!worker.sendPing(kPingHeartbeat, 0)) return false;
  return worker.awaitPong();
}

NodePoller::NodePoller(std::shared_ptr<MonitorState> state, PollerTiming timing)
    : state_(std::move(state)), timing_(std::move(timing)) {}

NodePoller::~NodePoller() { checks_.waitAllLeft(); }

void NodePoller::pass() {
  startPass();
  checks_.waitAllLeft();
}

bool NodePoller::claim(const MonNode& node) {
  std::lock_guard<std::mutex> hold(checkingLock_);
  if (std::find(checking_.begin(), checking_.end(), &node) != checking_.end()) return false;
  if (!checks_.tryEnter(timing_.checksMax)) return false;
  checking_.push_back(&node);
  return true;
}

void NodePoller::release(const MonNode& node) {
  {
    std::lock_guard<std::mutex> hold(checkingLock_);
    std::erase(checking_, &node);
  }
  checks_.leave();
}

void NodePoller::startPass() {
  const int64_t now = timing_.clock();
  if (now - lastBrowseMicros_ > timing_.browseEveryMicros) {
    for (const MdnsService& service : timing_.browse(state_->poolName)) {
      addNode(*state_, service.host, service.port);
    }
    lastBrowseMicros_ = now;
  }
  std::vector<std::shared_ptr<MonNode>> nodes;
  {
    std::lock_guard<Mutex> hold(state_->lock);
    nodes = state_->nodes;
  }
  for (const std::shared_ptr<MonNode>& node : nodes) {
    if (!claim(*node)) continue;
    std::optional<Thread> check = startThread([this, node] {
      visit(*node);
      release(*node);
    });
    if (check) {
      threadDetach(*check);
    } else {
      release(*node);
    }
  }
}

void NodePoller::visit(MonNode& node) {
  const std::shared_ptr<ParRemoteWorker> worker = node.worker;
  if (!worker || worker->isLost() || !node.online) {
    // The fresh worker is stored only after its one handshake was tried, so
    // the feed never meets a worker that could still open a link.
    auto fresh = std::make_shared<ParRemoteWorker>(node.host, node.port, timing_.remote);
    const bool online = !fresh->name().empty();
    storeResult(node, std::move(fresh), online);
  } else {
    storeResult(node, nullptr, pingRemoteWorker(*worker));
  }
}

void NodePoller::storeResult(MonNode& node, std::shared_ptr<ParRemoteWorker> fresh, bool online) {
  std::shared_ptr<ParRemoteWorker> previous;  // released after the lock, closing its links there
  std::lock_guard<Mutex> hold(state_->lock);
  if (fresh) {
    previous = std::move(node.worker);
    node.worker = std::move(fresh);
  }
  node.online = online;
  if (online) node.lastSeenMicros = timing_.clock();
}

void NodePoller::run(std::stop_token stop) {
  do {
    startPass();
  } while (sleepUnlessStopped(timing_.passPauseMs, stop));
  checks_.waitAllLeft();
}

}  // namespace ot
