/*
 * Holds the monitor's shared lists of watched daemons and traced programs, guarded by state.lock,
 * which each function here takes, except endProgramLocked, whose caller must hold it. Nodes are
 * identified by their "host:port" text. addNode registers any new key. addAnnouncedNode also caps
 * the nodes found by multicast DNS, and at the cap it evicts the one added first among those that
 * never answered once checked, or else the one silent longest. Programs get rising ids; ending one
 * stamps its end order and trims the oldest-ended ones until both the count and the workers budget
 * fit.
 */
#include "monitor/state/monitor_state.h"

#include <algorithm>
#include <cstdio>

namespace ot {

std::string MonNode::describe() const {
  char text[64];
  // The int16_t cast keeps the low 16 bits, so a lastSeenMicros of 0x1'0000'FFFF prints as -1.
  std::snprintf(text, sizeof text, "<MonNode>(%u, %u, %d)", unsigned{port}, online ? 1u : 0u,
                int{static_cast<int16_t>(lastSeenMicros)});
  return text;
}

std::string MonProgram::describe() const {
  char text[80];
  std::snprintf(text, sizeof text, "<MonProgram>(%u, %u, %d, %u)", unsigned{static_cast<uint16_t>(id)},
                unsigned{static_cast<uint16_t>(run)}, int{static_cast<int16_t>(lastRunMicros)},
                live ? 1u : 0u);
  return text;
}

// No case folding or trimming, so "GPU1" and "gpu1" on port 7227 are two nodes, and an empty host
// gives ":7227".
std::string nodeKey(std::string_view host, uint16_t port) {
  std::string key(host);
  key += ':';
  key += std::to_string(port);
  return key;
}

namespace {

// A linear scan over every node; the caller must hold the lock.
bool watched(const MonitorState& state, const std::string& key) {
  return std::any_of(state.nodes.begin(), state.nodes.end(),
                     [&key](const std::shared_ptr<MonNode>& node) { return node->key == key; });
}

// Every flag is left at its default: not online, not checked, not announced, and no worker.
std::shared_ptr<MonNode> makeNode(std::string key, std::string_view host, uint16_t port) {
  auto node = std::make_shared<MonNode>();
  node->key = std::move(key);
  node->host = std::string(host);
  node->port = port;
  return node;
}

}  // namespace

bool isWatched(MonitorState& state, const std::string& key) {
  std::lock_guard<Mutex> hold(state.lock);
  return watched(state, key);
}

void addNode(MonitorState& state, std::string_view host, uint16_t port) {
  // The key is built before the lock is taken, so the formatting stays outside the critical
  // section.
  std::string key = nodeKey(host, port);
  std::lock_guard<Mutex> hold(state.lock);
  if (!watched(state, key)) state.nodes.push_back(makeNode(std::move(key), host, port));
}

Announcement addAnnouncedNode(MonitorState& state, std::string_view host, uint16_t port, int64_t now) {
  std::string key = nodeKey(host, port);
  std::lock_guard<Mutex> hold(state.lock);
  if (watched(state, key)) return Announcement::known;
  // Only announced nodes count toward the cap or are candidates for eviction; nodes given by -at
  // are skipped.
  size_t announced = 0;
  auto givenUp = state.nodes.end();  // never answered, its check failed; added first
  auto silent = state.nodes.end();   // answered, but not for the silence; silent longest
  for (auto node = state.nodes.begin(); node != state.nodes.end(); ++node) {
    if (!(*node)->announced) continue;
    ++announced;
    // A node whose first check has not ended is never a candidate.
    if (!(*node)->checked) continue;
    if (!(*node)->answered) {
      if (givenUp == state.nodes.end() || (*node)->addedMicros < (*givenUp)->addedMicros) givenUp = node;
    } else if (!(*node)->online && now - (*node)->lastSeenMicros >= state.announcedSilenceMicros) {
      if (silent == state.nodes.end() || (*node)->lastSeenMicros < (*silent)->lastSeenMicros) silent = node;
    }
  }
  Announcement outcome = Announcement::added;
  if (announced >= kAnnouncedNodesMax) {
    // The silent node is used only when no never-answered candidate exists.
    if (givenUp == state.nodes.end()) givenUp = silent;
    if (givenUp == state.nodes.end()) return Announcement::refused;
    // The erase comes before the push, so the announced count stays at kAnnouncedNodesMax.
    state.nodes.erase(givenUp);
    outcome = Announcement::replaced;
  }
  std::shared_ptr<MonNode> node = makeNode(std::move(key), host, port);
  node->announced = true;
  node->addedMicros = now;
  state.nodes.push_back(std::move(node));
  return outcome;
}

std::shared_ptr<MonProgram> addProgram(MonitorState& state) {
  auto program = std::make_shared<MonProgram>();
  program->live = true;
  std::lock_guard<Mutex> hold(state.lock);
  // The counter is pre-incremented, so the first id is 1.
  program->id = ++state.programCounter;
  state.programs.push_back(program);
  return program;
}

void endProgramLocked(MonitorState& state, MonProgram& program) {
  // A second end of the same program returns here, so its workers are never counted twice.
  if (!program.live) return;
  program.live = false;
  program.endedOrder = ++state.programsEnded;
  state.endedWorkersKept += program.workers.size();
  // One program has at most 256 workers, fewer than kEndedWorkersKept: the
  // one that just ended always stays.
  while (state.programsEnded - state.programsLetGo > kEndedProgramsKept ||
         state.endedWorkersKept > kEndedWorkersKept) {
    // The kept ended programs are few enough that a walk per let-go costs
    // less than keeping them in their end order.
    auto endedFirst = state.programs.end();
    for (auto listed = state.programs.begin(); listed != state.programs.end(); ++listed) {
      if ((*listed)->live) continue;
      if (endedFirst == state.programs.end() || (*listed)->endedOrder < (*endedFirst)->endedOrder) {
        endedFirst = listed;
      }
    }
    // The worker count is subtracted before the erase, which drops the list's reference to the
    // program.
    state.endedWorkersKept -= (*endedFirst)->workers.size();
    state.programs.erase(endedFirst);
    // programsEnded minus programsLetGo stays equal to the number of ended programs still listed;
    // at 1,001 ended and none let go, one goes.
    ++state.programsLetGo;
  }
}

}  // namespace ot
