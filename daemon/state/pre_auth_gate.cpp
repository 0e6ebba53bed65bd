#include "daemon/state/pre_auth_gate.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ot {

PreAuthSlot PreAuthGate::enter(std::string source, int socketHandle) {
  std::lock_guard hold(preAuthLock_);
  const uint64_t id = nextId_++;
  const int64_t now = clock_();
  entries_.push_back({id, std::move(source), SocketShutoff(socketHandle), false, now, false,
                      std::make_shared<std::condition_variable>()});
  admitWaiting(now);
  boundWaiting();
  return PreAuthSlot(*this, id);
}

PreAuthGate::Entry* PreAuthGate::find(uint64_t id) {
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  return entry == entries_.end() ? nullptr : &*entry;
}

bool PreAuthGate::heardFrom(Entry& entry) {
  if (!entry.heard) entry.heard = entry.socket.peerHasSent();
  return entry.heard;
}

PreAuthGate::Entry* PreAuthGate::silentLongest(bool holding, int64_t now) {
  const int64_t stallMicros = int64_t{limits_.stallMs} * 1000;
  // The table is in the order the connections came: the first silent one
  // is the one silent longest, and the peers looked at before it were
  // heard from already (a flag that stays), so few are asked each time.
  for (Entry& entry : entries_) {
    if (entry.holdsSlot != holding) continue;
    if (holding && now - entry.sinceMicros < stallMicros) continue;
    if (!heardFrom(entry)) return &entry;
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
  Entry* next = nextWaiting(holding);
  for (; next != nullptr; next = nextWaiting(holding)) {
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

PreAuthGate::Entry* PreAuthGate::nextWaiting(Holdings& holding) {
  // A peer that has sent bytes (a program's ClientHello) before one that
  // has sent nothing; then the source that holds fewest; ties: the one that
  // came first.
  Entry* next = nullptr;
  std::pair<bool, int32_t> best;
  for (Entry& entry : entries_) {
    if (entry.holdsSlot) continue;
    const std::pair<bool, int32_t> rank{!heardFrom(entry), holding.bySource[entry.source]};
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
  const Entry* cut = silentLongest(/*holding=*/false, clock_());
  if (cut == nullptr) cut = busiestSourcesLatest();
  cut->socket.shutDown();
  cut->turn->notify_one();
  erase(cut->id);
  // The cut one may have been the next in line.
  admitWaiting(clock_());
}

const PreAuthGate::Entry* PreAuthGate::busiestSourcesLatest() const {
  std::unordered_map<std::string, int32_t> connectionsFrom;
  for (const Entry& entry : entries_) ++connectionsFrom[entry.source];
  const Entry* cut = nullptr;
  int32_t most = 0;
  for (const Entry& entry : entries_) {
    if (entry.holdsSlot) continue;
    const int32_t connections = connectionsFrom[entry.source];
    if (connections >= most) {  // ties: the one that came last
      cut = &entry;
      most = connections;
    }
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
    const bool next = nextWaiting(holding) == entry;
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
