#include "daemon/door/pre_auth_gate.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace ot {

namespace {

constexpr int64_t kNever = INT64_MAX;

}  // namespace

PreAuthSlot PreAuthGate::enter(std::string source, int socketHandle) {
  std::lock_guard hold(preAuthLock_);
  const uint64_t id = nextId_++;
  const int64_t now = clock_();
  Entry entry{.id = id, .source = std::move(source), .socket = SocketShutoff(socketHandle), .sinceMicros = now,
              .progressSinceMicros = now};
  entry.turn = std::make_shared<std::condition_variable>();
  entries_.push_back(std::move(entry));
  admitWaiting(now);
  boundWaiting(limits_.waitingMax, now);
  return PreAuthSlot(*this, id);
}

bool PreAuthGate::awaitRoom(int32_t withinMs) {
  std::unique_lock hold(preAuthLock_);
  const int64_t deadline = clock_() + int64_t{withinMs} * 1000;
  while (true) {
    const int64_t now = clock_();
    if (boundWaiting(limits_.waitingMax - 1, now)) return true;
    if (now >= deadline) return false;
    // A waiting peer may stall meanwhile: looked at again as often as its
    // socket may be asked.
    room_.wait_for(hold, std::chrono::microseconds(std::min(deadline - now, kPreAuthAskEveryMs * 1000)));
  }
}

PreAuthGate::Entry* PreAuthGate::find(uint64_t id) {
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  return entry == entries_.end() ? nullptr : &*entry;
}

bool PreAuthGate::heardFrom(Entry& entry, int64_t now, bool afresh) {
  if (entry.heard) return true;
  if (!afresh && entry.asked && now - entry.askedMicros < kPreAuthAskEveryMs * 1000) return false;
  entry.heard = entry.socket.peerHasSent();
  entry.asked = true;
  entry.askedMicros = now;
  return entry.heard;
}

PreAuthGate::Progress PreAuthGate::progressOf(Entry& entry, int64_t now, bool afresh) {
  if (entry.progress == Progress::Whole) return entry.progress;
  if (!afresh && entry.asked && now - entry.askedMicros < kPreAuthAskEveryMs * 1000) return entry.progress;
  const FirstRecordProgress first = entry.socket.firstRecord();
  entry.asked = true;
  entry.askedMicros = now;
  if (first.recordBytes >= 0) entry.recordBytes = first.recordBytes;
  const Progress seen = first.whole() ? Progress::Whole : first.unread > 0 ? Progress::Partial : Progress::None;
  if (seen > entry.progress) {
    entry.progress = seen;
    entry.progressSinceMicros = now;
  }
  return entry.progress;
}

bool PreAuthGate::stalledWaiting(Entry& entry, int64_t now, bool afresh) {
  return progressOf(entry, now, afresh) != Progress::Whole &&
         now - entry.progressSinceMicros >= kPreAuthProgressGraceMs * 1000;
}

PreAuthGate::Entry* PreAuthGate::leastProgressWaiting(int64_t now) {
  while (true) {
    Entry* least = nullptr;
    for (Entry& entry : entries_) {
      if (entry.holdsSlot || !stalledWaiting(entry, now)) continue;
      if (least == nullptr || entry.progress < least->progress ||
          (entry.progress == least->progress && entry.progressSinceMicros < least->progressSinceMicros)) {
        least = &entry;
      }
    }
    // One about to be closed is asked afresh; one that moved meanwhile has
    // not stalled any more, so the search ends.
    if (least == nullptr || stalledWaiting(*least, now, /*afresh=*/true)) return least;
  }
}

PreAuthGate::Entry* PreAuthGate::busiestSourcesLatest() {
  std::unordered_map<std::string, int32_t> connectionsFrom;
  for (const Entry& entry : entries_) ++connectionsFrom[entry.source];
  int32_t most = 0;
  for (const Entry& entry : entries_) {
    if (!entry.holdsSlot) most = std::max(most, connectionsFrom[entry.source]);
  }
  if (most < 2) return nullptr;
  Entry* cut = nullptr;
  for (Entry& entry : entries_) {
    if (!entry.holdsSlot && connectionsFrom[entry.source] == most) cut = &entry;
  }
  return cut;
}

void PreAuthGate::erase(uint64_t id) {
  const auto gone = std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  if (gone > 0) room_.notify_all();
}

PreAuthGate::Holdings PreAuthGate::holdings() const {
  Holdings holdings;
  for (const Entry& entry : entries_) {
    if (entry.holdsSlot) ++holdings.bySource[entry.source];
    holdings.slots += entry.holdsSlot ? 1 : 0;
  }
  return holdings;
}

int32_t PreAuthGate::waitingNow() const {
  return static_cast<int32_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.holdsSlot; }));
}

void PreAuthGate::markHolder(Entry& entry, int64_t now, bool daemonOwes) {
  entry.traffic = entry.socket.tcpProgress();
  entry.trafficAsked = true;
  entry.trafficAskedMicros = now;
  entry.mark = {.atMicros = now, .received = entry.traffic.received, .sent = entry.traffic.sent,
                .daemonOwes = daemonOwes};
  entry.owing = {.sent = entry.traffic.sent};
}

void PreAuthGate::admitWaiting(int64_t now) {
  if (std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.holdsSlot; })) return;
  Holdings holding = holdings();
  const bool pressure = underPressure();
  Entry* next = nextWaiting(holding, now);
  for (; next != nullptr; next = nextWaiting(holding, now)) {
    if (holding.slots >= limits_.slots) {
      Entry* victim = stalledHolder(now, next->source, holding, pressure);
      if (victim == nullptr) break;
      const uint64_t nextId = next->id;
      victim->socket.shutDown();
      --holding.bySource[victim->source];
      --holding.slots;
      erase(victim->id);
      ++dropped_;
      next = find(nextId);
    }
    next->holdsSlot = true;
    next->sinceMicros = now;
    next->heard = next->progress != Progress::None;
    markHolder(*next, now, /*daemonOwes=*/next->progress == Progress::Whole);
    ++holding.bySource[next->source];
    ++holding.slots;
    next->turn->notify_one();
    room_.notify_all();
  }
  // The next in line watches for the first holder to stall.
  if (next != nullptr) next->turn->notify_one();
}

PreAuthGate::Entry* PreAuthGate::nextWaiting(Holdings& holding, int64_t now) {
  // A whole first record (a program's ClientHello) first, then a partial
  // one, then none within its grace, then none past it; then the source
  // that holds fewest; ties: the one that came first.
  Entry* next = nullptr;
  std::pair<int, int32_t> best;
  for (Entry& entry : entries_) {
    if (entry.holdsSlot) continue;
    const Progress progress = progressOf(entry, now);
    const int order = progress == Progress::Whole     ? 0
                      : progress == Progress::Partial ? 1
                      : stalledWaiting(entry, now)    ? 3
                                                      : 2;
    const std::pair<int, int32_t> rank{order, holding.bySource[entry.source]};
    if (next == nullptr || rank < best) {
      next = &entry;
      best = rank;
    }
  }
  return next;
}

int64_t PreAuthGate::owesSince(Entry& entry, int64_t now) {
  if (!entry.trafficAsked || now - entry.trafficAskedMicros >= kPreAuthAskEveryMs * 1000) {
    entry.traffic = entry.socket.tcpProgress();
    entry.trafficAsked = true;
    entry.trafficAskedMicros = now;
  }
  const TcpProgress& traffic = entry.traffic;
  const StepMark& mark = entry.mark;
  if (!traffic.known) return kNever;
  int64_t since = mark.atMicros;
  bool peerSent = false;  // bytes from the peer since it began to owe
  if (traffic.sent > mark.sent) {
    // The daemon spoke since the step: its peer owes from its last bytes on
    // (the same millisecond counts as the peer's).
    since = std::max(mark.atMicros, entry.trafficAskedMicros - int64_t{traffic.sentMsAgo} * 1000);
    peerSent = traffic.received > mark.received && traffic.receivedMsAgo <= traffic.sentMsAgo;
  } else {
    if (mark.daemonOwes) return kNever;
    // The daemon has said nothing: it owes the answer once the first record
    // is in whole. Where its length is unknown, bytes from the peer may be
    // that record.
    if (entry.recordBytes >= 0) {
      if (traffic.received >= static_cast<uint64_t>(entry.recordBytes)) return kNever;
    } else {
      peerSent = traffic.received > mark.received;
    }
  }
  // Bytes from the peer restart nothing: an answer comes as a burst, and
  // the daemon steps or speaks again on it within milliseconds. They put
  // the stall off once, to pressureStallMs after they were first seen.
  if (entry.owing.sent != traffic.sent) entry.owing = {.sent = traffic.sent};
  if (peerSent && entry.owing.peerSentSeenMicros == kNever) entry.owing.peerSentSeenMicros = entry.trafficAskedMicros;
  return entry.owing.peerSentSeenMicros == kNever ? since : std::max(since, entry.owing.peerSentSeenMicros);
}

int64_t PreAuthGate::holderStalledSince(Entry& entry, int64_t now, bool pressure) {
  int64_t since = now - entry.sinceMicros >= int64_t{limits_.stallMs} * 1000 ? entry.sinceMicros : kNever;
  if (pressure) {
    const int64_t owes = owesSince(entry, now);
    if (owes != kNever && now - owes >= int64_t{limits_.pressureStallMs} * 1000) since = std::min(since, owes);
  }
  return since;
}

PreAuthGate::Entry* PreAuthGate::stalledHolder(int64_t now, const std::string& newcomer, Holdings& holding,
                                               bool pressure) {
  // Of the stalled, one whose peer has sent no byte at all first, the one
  // that came first: the table is in the order the connections came.
  std::vector<std::pair<Entry*, int64_t>> stalled;
  for (Entry& entry : entries_) {
    if (!entry.holdsSlot) continue;
    const int64_t since = holderStalledSince(entry, now, pressure);
    if (since == kNever) continue;
    if (!heardFrom(entry, now) && !heardFrom(entry, now, /*afresh=*/true)) return &entry;
    stalled.emplace_back(&entry, since);
  }
  const int32_t share = std::max(1, limits_.slots / kPreAuthShareDivisor);
  const bool newcomerAtShare = holding.bySource[newcomer] >= share;
  // Lower goes first: the newcomer's own source when it holds its share,
  // then a source past its share, then any; within each, the one stalled
  // longest.
  const auto rank = [&](const Entry& entry) {
    if (newcomerAtShare && entry.source == newcomer) return 0;
    return holding.bySource[entry.source] > share ? 1 : 2;
  };
  Entry* victim = nullptr;
  std::pair<int, int64_t> victimRank;
  for (const auto& [entry, since] : stalled) {
    const std::pair<int, int64_t> entryRank{rank(*entry), since};
    if (victim == nullptr || entryRank < victimRank) {
      victim = entry;
      victimRank = entryRank;
    }
  }
  return victim;
}

bool PreAuthGate::boundWaiting(int32_t most, int64_t now) {
  while (waitingNow() > most) {
    Entry* cut = leastProgressWaiting(now);
    if (cut == nullptr) cut = busiestSourcesLatest();
    if (cut == nullptr) return false;
    cut->socket.shutDown();
    cut->turn->notify_one();
    erase(cut->id);
    // The cut one may have been the next in line.
    admitWaiting(now);
  }
  return true;
}

int64_t PreAuthGate::nextStall(int64_t now, int64_t deadline) {
  int64_t next = deadline;
  const bool pressure = underPressure();
  for (Entry& entry : entries_) {
    if (!entry.holdsSlot) continue;
    next = std::min(next, entry.sinceMicros + int64_t{limits_.stallMs} * 1000);
    if (!pressure) continue;
    const int64_t owes = owesSince(entry, now);
    if (owes != kNever) next = std::min(next, owes + int64_t{limits_.pressureStallMs} * 1000);
  }
  // Under pressure a holder's peer may come to owe at any time.
  if (pressure) next = std::min(next, now + kPreAuthPressureLookMs * 1000);
  return std::max(next, now + 1000);
}

bool PreAuthGate::awaitTurn(uint64_t id) {
  std::unique_lock hold(preAuthLock_);
  const int64_t deadline = clock_() + int64_t{limits_.waitMs} * 1000;
  while (true) {
    Entry* entry = find(id);
    if (entry == nullptr) return false;  // closed for another
    if (entry->holdsSlot) return true;
    const int64_t now = clock_();
    if (now >= deadline) {
      erase(id);
      admitWaiting(now);  // it may have been the next in line
      return false;
    }
    // Only the next in line wakes when a holder stalls; the others wait to
    // be told their turn came (or that they are next).
    Holdings holding = holdings();
    const bool next = nextWaiting(holding, now) == entry;
    const int64_t wake = next ? nextStall(now, deadline) : deadline;
    std::shared_ptr<std::condition_variable> turn = entry->turn;
    turn->wait_for(hold, std::chrono::microseconds(wake - now));
    if (next) admitWaiting(clock_());
  }
}

void PreAuthGate::markStep(uint64_t id) {
  std::lock_guard hold(preAuthLock_);
  Entry* entry = find(id);
  if (entry == nullptr) return;
  entry->sinceMicros = clock_();
  markHolder(*entry, entry->sinceMicros, /*daemonOwes=*/true);
}

void PreAuthGate::leave(uint64_t id) {
  std::lock_guard hold(preAuthLock_);
  erase(id);
  admitWaiting(clock_());
}

int32_t PreAuthGate::held() const {
  std::lock_guard hold(preAuthLock_);
  return holdings().slots;
}

int32_t PreAuthGate::waiting() const {
  std::lock_guard hold(preAuthLock_);
  return waitingNow();
}

uint64_t PreAuthGate::dropped() const {
  std::lock_guard hold(preAuthLock_);
  return dropped_;
}

void PreAuthGate::setLimits(PreAuthLimits limits) {
  std::lock_guard hold(preAuthLock_);
  limits_ = limits;
}

PreAuthSlot& PreAuthSlot::operator=(PreAuthSlot&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = other.gate_;
    id_ = other.id_;
    other.gate_ = nullptr;
  }
  return *this;
}

bool PreAuthSlot::awaitTurn() { return gate_ != nullptr && gate_->awaitTurn(id_); }

void PreAuthSlot::markStep() {
  if (gate_ != nullptr) gate_->markStep(id_);
}

void PreAuthSlot::release() {
  if (gate_ != nullptr) gate_->leave(id_);
  gate_ = nullptr;
}

}  // namespace ot
