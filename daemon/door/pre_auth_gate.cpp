#include "daemon/door/pre_auth_gate.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ot {

PreAuthSlot PreAuthGate::enter(std::string source, int socketHandle) {
  std::lock_guard hold(preAuthLock_);
  const uint64_t id = nextId_++;
  const int64_t now = clock_();
  Entry entry{.id = id, .source = std::move(source), .socket = SocketShutoff(socketHandle), .sinceMicros = now};
  entry.turn = std::make_shared<std::condition_variable>();
  entries_.push_back(std::move(entry));
  admitWaiting(now);
  boundWaiting();
  return PreAuthSlot(*this, id);
}

PreAuthGate::Entry* PreAuthGate::find(uint64_t id) {
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  return entry == entries_.end() ? nullptr : &*entry;
}

bool PreAuthGate::heardFrom(Entry& entry, int64_t now, bool afresh) {
  if (entry.heard) return true;
  if (!afresh && entry.asked && now - entry.askedMicros < kPreAuthAskEveryMs * 1000) return false;
  // A waiting connection is unread: what its peer sent waits on its socket,
  // and the cheaper question is enough. A holder's thread may have read it.
  entry.heard = entry.holdsSlot ? entry.socket.peerHasSent() : entry.socket.hasUnreadBytes();
  entry.asked = true;
  entry.askedMicros = now;
  return entry.heard;
}

bool PreAuthGate::silentWaiting(Entry& entry, int64_t now) {
  return now - entry.sinceMicros >= kPreAuthSilentGraceMs * 1000 && !heardFrom(entry, now);
}

PreAuthGate::Entry* PreAuthGate::silentLongest(bool holding, int64_t now) {
  const int64_t stallMicros = int64_t{limits_.stallMs} * 1000;
  // The table is in the order the connections came: the first silent one
  // is the one silent longest, and the peers looked at before it were
  // heard from already (a flag that stays), so few are asked each time.
  // One about to be closed as silent is asked afresh.
  for (Entry& entry : entries_) {
    if (entry.holdsSlot != holding) continue;
    const bool silent = holding ? now - entry.sinceMicros >= stallMicros && !heardFrom(entry, now)
                                : silentWaiting(entry, now);
    if (silent && !heardFrom(entry, now, /*afresh=*/true)) return &entry;
  }
  return nullptr;
}

void PreAuthGate::erase(uint64_t id) {
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

PreAuthGate::Holdings PreAuthGate::holdings() const {
  Holdings holdings;
  for (const Entry& entry : entries_) {
    if (entry.holdsSlot) ++holdings.bySource[entry.source];
    holdings.slots += entry.holdsSlot ? 1 : 0;
  }
  return holdings;
}

void PreAuthGate::admitWaiting(int64_t now) {
  if (std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.holdsSlot; })) return;
  Holdings holding = holdings();
  Entry* next = nextWaiting(holding, now);
  for (; next != nullptr; next = nextWaiting(holding, now)) {
    if (holding.slots >= limits_.slots) {
      Entry* victim = stalledHolder(now, next->source, holding);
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
    ++holding.bySource[next->source];
    ++holding.slots;
    next->turn->notify_one();
  }
  // The next in line watches for the first holder to stall.
  if (next != nullptr) next->turn->notify_one();
}

PreAuthGate::Entry* PreAuthGate::nextWaiting(Holdings& holding, int64_t now) {
  // A peer that has sent bytes (a program's ClientHello) first, then one
  // still within its grace, then one silent past it; then the source that
  // holds fewest; ties: the one that came first.
  Entry* next = nullptr;
  std::pair<int, int32_t> best;
  for (Entry& entry : entries_) {
    if (entry.holdsSlot) continue;
    const int heard = heardFrom(entry, now) ? 0 : silentWaiting(entry, now) ? 2 : 1;
    const std::pair<int, int32_t> rank{heard, holding.bySource[entry.source]};
    if (next == nullptr || rank < best) {
      next = &entry;
      best = rank;
    }
  }
  return next;
}

PreAuthGate::Entry* PreAuthGate::stalledHolder(int64_t now, const std::string& newcomer, Holdings& holding) {
  if (Entry* silent = silentLongest(/*holding=*/true, now)) return silent;
  const int32_t share = std::max(1, limits_.slots / kPreAuthShareDivisor);
  const int64_t stallMicros = int64_t{limits_.stallMs} * 1000;
  const bool newcomerAtShare = holding.bySource[newcomer] >= share;
  // Lower goes first: the newcomer's own source when it holds its share,
  // then a source past its share, then any.
  const auto rank = [&](const Entry& entry) {
    if (newcomerAtShare && entry.source == newcomer) return 0;
    return holding.bySource[entry.source] > share ? 1 : 2;
  };
  Entry* victim = nullptr;
  int victimRank = 0;
  for (Entry& entry : entries_) {
    if (!entry.holdsSlot || now - entry.sinceMicros < stallMicros) continue;
    const int entryRank = rank(entry);
    if (victim == nullptr || entryRank < victimRank ||
        (entryRank == victimRank && entry.sinceMicros < victim->sinceMicros)) {
      victim = &entry;
      victimRank = entryRank;
    }
  }
  return victim;
}

void PreAuthGate::boundWaiting() {
  const auto waitingNow = std::count_if(entries_.begin(), entries_.end(),
                                        [](const Entry& e) { return !e.holdsSlot; });
  if (waitingNow <= limits_.waitingMax) return;
  const int64_t now = clock_();
  Entry* cut = silentLongest(/*holding=*/false, now);
  if (cut == nullptr) cut = busiestSourcesNewcomer(now);
  cut->socket.shutDown();
  cut->turn->notify_one();
  erase(cut->id);
  // The cut one may have been the next in line.
  admitWaiting(now);
}

PreAuthGate::Entry* PreAuthGate::busiestSourcesNewcomer(int64_t now) {
  std::unordered_map<std::string, int32_t> connectionsFrom;
  for (const Entry& entry : entries_) ++connectionsFrom[entry.source];
  int32_t most = 0;
  for (const Entry& entry : entries_) {
    if (!entry.holdsSlot) most = std::max(most, connectionsFrom[entry.source]);
  }
  // Of the busiest sources' waiting connections, the first still silent
  // within its grace; when all have sent bytes, the latest.
  Entry* cut = nullptr;
  for (Entry& entry : entries_) {
    if (entry.holdsSlot || connectionsFrom[entry.source] != most) continue;
    if (!heardFrom(entry, now) && !heardFrom(entry, now, /*afresh=*/true)) return &entry;
    cut = &entry;
  }
  return cut;
}

int64_t PreAuthGate::nextStall(int64_t now, int64_t deadline) const {
  int64_t next = deadline;
  for (const Entry& entry : entries_) {
    if (entry.holdsSlot) next = std::min(next, entry.sinceMicros + int64_t{limits_.stallMs} * 1000);
  }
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
  if (Entry* entry = find(id)) entry->sinceMicros = clock_();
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
  return static_cast<int32_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.holdsSlot; }));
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
