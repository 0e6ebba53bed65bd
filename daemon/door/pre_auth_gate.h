// The connections on their way to authenticating: in their TLS handshake,
// or waiting for their first frame (AUTH or RESULTS). Each accepted
// connection enters the gate; it holds a slot from its turn until its
// first frame has been judged or it ends. The slots are bounded so that
// peers that never authenticate cannot take every thread and descriptor of
// the daemon; the bound is far above what honest load meets (a slot costs a
// thread and a TLS state), and it never keeps a program out:
//
// - While a slot is free, a newcomer takes it, whatever its source holds.
// - When every slot is taken, the newcomer waits (accepted, unread) and a
//   holder is dropped for it (its socket shut down, which ends its thread's
//   wait), but only one that has stalled: completed no step (its TLS
//   handshake, then its first frame) for stallMs since it took its slot or
//   finished its last step. Bytes alone are no step, so a handshake
//   trickled a byte at a time stalls like a silent one, and a peer that
//   finished TLS and sends no frame stalls from then. Of the stalled, one
//   whose peer has sent no byte at all goes first (a program's ClientHello
//   follows its connect at once), the one that came longest ago; of the
//   others, the newcomer's own source's go first when it holds its share
//   of the slots (a source is an IPv4 address or an IPv6 /64), so a flood
//   displaces itself; then those of a source past its share; within each,
//   the one stalled longest.
// - While no holder has stalled, the newcomer waits for a slot to be freed
//   or for a holder to stall, at most waitMs (the TLS handshake's own
//   deadline), then it is closed. Of the waiting, one whose peer has sent
//   bytes goes in first, then one that has sent nothing yet but came less
//   than kPreAuthSilentGraceMs ago (a program's ClientHello follows its
//   connect at once, but may not be in when the gate first looks), then
//   one silent past that grace; then the one whose source holds fewest
//   slots, then the one that came first.
// - At most waitingMax connections wait; past it, one is closed: a waiting
//   connection is unread, but the kernel holds what its peer sent, and one
//   whose peer has sent nothing though it came kPreAuthSilentGraceMs ago or
//   more goes first, the one that came longest ago; else a newcomer of the
//   source with the most connections here (holding or waiting), so that one
//   source's flood cannot take another's turn: of its waiting, the first
//   still silent within its grace, or when every one has sent bytes, the
//   latest. A source's weight thus decides only among peers that sent
//   something or have just come: a thousand sources of one silent
//   connection each lose to a program of a source of its own, and a
//   program just accepted, its ClientHello not in yet, is not the first to
//   go at a list full of one source's trickled handshakes.
//
// The accept loop owns the gate and enters each connection; connection
// threads wait, mark and leave; one lock (preAuthLock) guards the table
// and is held only inside these operations. A waiting connection's thread sleeps on a condition of its
// own, told only when its turn comes; the next in line alone also wakes
// when the first holder stalls, so a thousand waiting threads do not all
// wake and scan the table at each. A socket is asked whether its peer has
// sent at most once every kPreAuthAskEveryMs (a yes is kept for good), and
// once more, afresh, before it is closed as silent: with waitingMax (512)
// waiting, at most 512 x 100 questions a second (about 1 us each, so 5% of
// the lock's time) plus one a connection closed, however often turns are
// given. The table holds a descriptor of its own for each connection's
// socket (SocketShutoff): the connection's thread closes its stream when the
// handshake or a read fails, possibly before it gives the slot back, and a
// shutdown through the number it closed could strike whatever socket was
// opened next.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/base/clock.h"
#include "runtime/net/socket_shutoff.h"

namespace ot {

// The table's bounds (tests set small ones before the first connection).
struct PreAuthLimits {
  int32_t slots = 256;
  int32_t waitingMax = 512;
  // A holder that has completed no step for this long may be dropped for a
  // waiting newcomer.
  int32_t stallMs = 1000;
  // How long a newcomer waits for a slot: the TLS handshake's deadline.
  int32_t waitMs = 10000;
};
// The slots one source holds before it is the first to lose: a quarter.
inline constexpr int32_t kPreAuthShareDivisor = 4;
// How long a waiting newcomer whose peer has sent nothing yet is closed only
// as one with bytes would be: a ClientHello follows its connect at once, in
// well under a millisecond on a quiet machine and within a few on a loaded
// one. Longer is no safer: a flood's silent connections within theirs are
// not closed first, and at a waiting list that turns over in less than the
// grace (sources of one connection each, reconnecting at once) 100-200 ms
// let fewer programs in.
inline constexpr int64_t kPreAuthSilentGraceMs = 20;
// How often one socket is asked whether its peer has sent (till it has).
inline constexpr int64_t kPreAuthAskEveryMs = 10;

class PreAuthSlot;

class PreAuthGate {
 public:
  // The clock (microseconds) is the monotonic one but for tests of the
  // choice of a victim.
  explicit PreAuthGate(PreAuthLimits limits = {}, int64_t (*clock)() = monotonicMicros)
      : limits_(limits), clock_(clock) {}
  PreAuthGate(const PreAuthGate&) = delete;
  PreAuthGate& operator=(const PreAuthGate&) = delete;

  // The entry of a connection from `source` on the socket handle: a slot
  // at once where the table allows, else a place among the waiting.
  PreAuthSlot enter(std::string source, int socketHandle);

  int32_t held() const;
  int32_t waiting() const;
  // Holders dropped to make room, since start-up.
  uint64_t dropped() const;
  void setLimits(PreAuthLimits limits);

 private:
  friend class PreAuthSlot;
  struct Entry {
    uint64_t id = 0;
    std::string source;
    SocketShutoff socket;
    bool holdsSlot = false;
    // Holding: when it took its slot or finished its last step. Waiting:
    // when it came.
    int64_t sinceMicros = 0;
    bool heard = false;  // its peer has sent a byte (heardFrom); stays set
    int64_t askedMicros = 0;  // when its socket was last asked
    bool asked = false;
    // Told when it goes in, is closed, or becomes the next in line.
    std::shared_ptr<std::condition_variable> turn;
  };
  // Under preAuthLock, each of them.
  Entry* find(uint64_t id);
  void erase(uint64_t id);
  // The slots held, in all and by each source.
  struct Holdings {
    int32_t slots = 0;
    std::unordered_map<std::string, int32_t> bySource;
  };
  Holdings holdings() const;
  // Gives waiting connections their slots while there is room or a
  // stalled holder to drop, and tells the next in line.
  void admitWaiting(int64_t now);
  // The waiting connection to go in next, and the holder to drop for it
  // (none when no holder has stalled).
  Entry* nextWaiting(Holdings& holding, int64_t now);
  Entry* stalledHolder(int64_t now, const std::string& newcomer, Holdings& holding);
  // Closes one waiting connection when more than waitingMax wait.
  void boundWaiting();
  // Whether the entry's peer has sent anything, asked of its socket until
  // it has, at most once every kPreAuthAskEveryMs unless `afresh`.
  bool heardFrom(Entry& entry, int64_t now, bool afresh = false);
  // A waiting entry that counts as silent: past its grace and not heard from.
  bool silentWaiting(Entry& entry, int64_t now);
  // Of the holders that have stalled (holding) or the waiting, the one
  // whose peer has sent nothing since it came longest ago; none when every
  // one was heard from.
  Entry* silentLongest(bool holding, int64_t now);
  // Of the waiting newcomers of the sources with most connections here,
  // the first not heard from yet (within its grace), else the latest.
  Entry* busiestSourcesNewcomer(int64_t now);
  // When the first holder stalls (no earlier than now + 1 ms), or `deadline`.
  int64_t nextStall(int64_t now, int64_t deadline) const;

  // What a slot does, by its id.
  bool awaitTurn(uint64_t id);
  void markStep(uint64_t id);
  void leave(uint64_t id);

  mutable std::mutex preAuthLock_;
  PreAuthLimits limits_;
  int64_t (*clock_)();
  std::vector<Entry> entries_;  // in the order they came
  uint64_t nextId_ = 1;
  uint64_t dropped_ = 0;
};

// One connection's place in the gate, given back once (release, or when it
// goes). Owned by the connection's thread.
class PreAuthSlot {
 public:
  PreAuthSlot() = default;
  PreAuthSlot(PreAuthSlot&& other) noexcept : gate_(other.gate_), id_(other.id_) { other.gate_ = nullptr; }
  PreAuthSlot& operator=(PreAuthSlot&& other) noexcept;
  PreAuthSlot(const PreAuthSlot&) = delete;
  PreAuthSlot& operator=(const PreAuthSlot&) = delete;
  ~PreAuthSlot() { release(); }

  // Waits until the connection holds a slot: true then; false when it was
  // closed for another or its wait ran out (its place given back).
  bool awaitTurn();
  // The connection finished a step (its TLS handshake): its stall starts
  // again from now.
  void markStep();
  void release();

 private:
  friend class PreAuthGate;
  PreAuthSlot(PreAuthGate& gate, uint64_t id) : gate_(&gate), id_(id) {}
  PreAuthGate* gate_ = nullptr;
  uint64_t id_ = 0;
};

}  // namespace ot
