// The connections on their way to authenticating: in their TLS handshake,
// or waiting for their first frame (AUTH or RESULTS). Each accepted
// connection enters the gate; it holds a slot from its turn until its
// first frame has been judged or it ends. The slots are bounded so that
// peers that never authenticate cannot take every thread and descriptor of
// the daemon; the bound is far above what honest load meets (a slot costs a
// thread and a TLS state), and a peer is ranked by what it has done, never
// by whether it has sent a byte.
//
// A waiting connection is unread, so the gate sees how far its peer's first
// TLS record has come: its 5-byte header names the record's length (and a
// handshake record's next 4 that of its first message, which must be in
// whole too: a tiny record of part of it is no ClientHello), and the
// bytes waiting unread say whether all of it is in. Its progress is whole
// (a ClientHello, all of it), partial, or none; it stalls when its
// progress has not risen for kPreAuthProgressGraceMs (a ClientHello follows
// its connect at once) and it is not whole: a whole record waits on the
// daemon, not on its peer. A holder's thread reads its socket, so for a
// holder the gate goes by the kernel's counts of the connection's traffic:
// its peer owes the next bytes once the daemon has sent since its last
// step, or when the daemon has sent nothing and its first record is not in
// whole yet. Bytes from its peer are no progress: an honest peer's answer
// comes as a burst within a round trip and the daemon's thread acts on it
// (steps, or sends again) within milliseconds, so bytes seen since it began
// to owe put its stall off once, to pressureStallMs from when they were
// first seen, and a peer that trickles bytes goes within twice that.
//
// | when                            | rule                                                         |
// |---------------------------------|--------------------------------------------------------------|
// | a slot is free                  | the newcomer takes it, whatever its source holds             |
// | every slot taken                | the newcomer waits (accepted, unread), at most waitMs (10 s) |
// | who goes in next                | whole record, then partial, then none (within its grace,     |
// |                                 | then past it); then the source holding fewest slots; then    |
// |                                 | the one that came first                                      |
// | a holder dropped for it, always | one that completed no step (TLS handshake, first frame) for  |
// |                                 | stallMs (1 s): bytes alone are no step                       |
// | ... under pressure (the waiting | also one whose peer owes (the daemon sent last, or sent      |
// | list full)                      | nothing and its first record is not in whole) for            |
// |                                 | pressureStallMs (300 ms) from the daemon's last bytes to it  |
// |                                 | (or its slot or step, when the daemon sent nothing), and,    |
// |                                 | when its peer has sent bytes since, for pressureStallMs from |
// |                                 | when they were first seen too, the daemon neither stepping   |
// |                                 | nor sending again meanwhile: bytes restart nothing           |
// | which of those                  | one whose peer sent no byte at all, longest first; then the  |
// |                                 | newcomer's own source's when it holds its share (a quarter), |
// |                                 | then a source past its share, then any; each the one stalled |
// |                                 | longest                                                      |
// | the waiting list full           | before the next accept, a stalled waiting peer is closed:    |
// | (waitingMax)                    | least progress first (none, then partial), then the one      |
// |                                 | stalled longest; when none has stalled, the latest of the    |
// |                                 | source with most connections here, if it has two or more;    |
// |                                 | else nobody is closed and newcomers wait in the kernel's     |
// |                                 | listen queue (4096) until a place is free                    |
//
// What a program waits, for each of its two links: with a free slot,
// nothing. When the table is full of peers that stall their handshakes,
// its whole ClientHello goes before every peer's partial or missing one,
// and a holder goes within pressureStallMs (300 ms) of its slot or the
// daemon's last bytes to it (twice that when its peer sends bytes
// meanwhile), or within stallMs (1 s) of its last step
// while the waiting list has room. When the waiting list is full of peers
// whose ClientHellos are whole (they look like programs until they
// stall), it waits behind them and those in the listen queue, first come
// first in, each turn of the table taking about pressureStallMs: about
// 0.3 s x (the connections ahead of it / slots). A flood that comes back
// as soon as it is closed also keeps the accept loop busy, so the listen
// queue adds its own wait: with a thousand sources at otd's 256 slots and
// 512 waiting places, a program's two links took 0.6-0.9 s (silent or
// one-byte peers) and 1.9-2.0 s (whole ClientHellos) in all. At most
// waitMs (the TLS handshake's deadline) in the gate, then it is closed. An
// honest program meets pressureStallMs only when it really stalls: its
// answer comes whole within a round trip, and a daemon slow to act on it
// (up to pressureStallMs), or slow to send, counts for it, not against it.
//
// The accept loop owns the gate, makes room and enters each connection;
// connection threads wait, mark and leave; one lock (preAuthLock) guards
// the table and is held only inside these operations. A waiting
// connection's thread sleeps on a condition of its own, told only when its
// turn comes; the next in line alone also wakes when the first holder may
// be dropped (at least every kPreAuthPressureLookMs under pressure), so a
// thousand waiting threads do not all wake and scan the table at each. A
// socket is asked at most once every kPreAuthAskEveryMs (a whole record is
// kept for good), and once more, afresh, before it is closed as stalled:
// with waitingMax (512) waiting, at most 512 x 100 peeks a second (about
// 1-2 us each) plus the holders' counts under pressure. The table holds a
// descriptor of its own for each connection's socket (SocketShutoff): the
// connection's thread closes its stream when the handshake or a read fails,
// possibly before it gives the slot back, and a shutdown through the number
// it closed could strike whatever socket was opened next.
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
  // Under pressure, a holder whose peer owes bytes for this long (and, if
  // it sent bytes meanwhile, for this long since they were first seen)
  // may be dropped.
  int32_t pressureStallMs = 300;
};
// The slots one source holds before it is the first to lose: a quarter.
inline constexpr int32_t kPreAuthShareDivisor = 4;
// How long a waiting peer's progress may stand still before it counts as
// stalled: a ClientHello follows its connect at once, in well under a
// millisecond on a quiet machine and within a few on a loaded one, and its
// segments come back to back. Longer is no safer: a flood's peers within
// theirs are not closed first, and at a waiting list that turns over in
// less than the grace (sources of one connection each, reconnecting at
// once) 50-200 ms let fewer programs in.
inline constexpr int64_t kPreAuthProgressGraceMs = 20;
// Under pressure the next in line looks at the holders at least this often.
inline constexpr int64_t kPreAuthPressureLookMs = 25;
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
  // Before the next accept: true when a newcomer has a place among the
  // waiting, after closing a stalled waiting peer (or the latest of a
  // source with several here) for it when the list is full; false when
  // the list is full of peers that may not be closed: the newcomer then
  // waits in the listen queue. Waits up to withinMs for a place.
  bool awaitRoom(int32_t withinMs);

  int32_t held() const;
  int32_t waiting() const;
  // Holders dropped to make room, since start-up.
  uint64_t dropped() const;
  void setLimits(PreAuthLimits limits);

 private:
  friend class PreAuthSlot;
  // How far a waiting peer's first record has come.
  enum class Progress : uint8_t { None, Partial, Whole };
  // A holder's traffic when it took its slot or finished its last step.
  struct StepMark {
    int64_t atMicros = 0;
    uint64_t received = 0;
    uint64_t sent = 0;
    bool daemonOwes = false;  // the daemon's bytes come next (a whole record, a step done)
  };
  // A holder's peer owing bytes: the daemon's count of bytes sent when it
  // began to owe, and when bytes from the peer were first seen since
  // (INT64_MAX: none yet).
  struct Owing {
    uint64_t sent = 0;
    int64_t peerSentSeenMicros = INT64_MAX;
  };
  struct Entry {
    uint64_t id = 0;
    std::string source;
    SocketShutoff socket;
    bool holdsSlot = false;
    // Holding: when it took its slot or finished its last step. Waiting:
    // when it came.
    int64_t sinceMicros = 0;
    // Waiting: its first record's progress and since when it stands.
    Progress progress = Progress::None;
    int64_t progressSinceMicros = 0;
    int64_t recordBytes = -1;  // the first record's length with its header, -1: unknown
    bool heard = false;  // its peer has sent a byte (heardFrom); stays set
    int64_t askedMicros = 0;  // when its socket was last asked
    bool asked = false;
    // Holding: the kernel's counts at its last step, and as last asked.
    StepMark mark;
    Owing owing;
    TcpProgress traffic;
    int64_t trafficAskedMicros = 0;
    bool trafficAsked = false;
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
  int32_t waitingNow() const;
  bool underPressure() const { return waitingNow() >= limits_.waitingMax; }
  // Gives waiting connections their slots while there is room or a
  // stalled holder to drop, and tells the next in line.
  void admitWaiting(int64_t now);
  // The waiting connection to go in next, and the holder to drop for it
  // (none when no holder may be dropped).
  Entry* nextWaiting(Holdings& holding, int64_t now);
  Entry* stalledHolder(int64_t now, const std::string& newcomer, Holdings& holding, bool pressure);
  // A holder takes its slot or finishes a step: its traffic now.
  void markHolder(Entry& entry, int64_t now, bool daemonOwes);
  // When a holder stalled, by the step rule and (under pressure) the
  // progress rule; INT64_MAX while it has not.
  int64_t holderStalledSince(Entry& entry, int64_t now, bool pressure);
  // Since when a holder's peer owes bytes, or since its bytes were first
  // seen after it began to owe when that is later; INT64_MAX when it does
  // not owe or the kernel tells nothing.
  int64_t owesSince(Entry& entry, int64_t now);
  // Closes one waiting connection while more than `most` wait and one may
  // be closed; true when no more than `most` wait then.
  bool boundWaiting(int32_t most, int64_t now);
  // Whether a holder's peer has sent anything, asked of its socket until
  // it has, at most once every kPreAuthAskEveryMs unless `afresh`.
  bool heardFrom(Entry& entry, int64_t now, bool afresh = false);
  // A waiting peer's progress, asked of its socket at most once every
  // kPreAuthAskEveryMs unless `afresh` (a whole record stays whole).
  Progress progressOf(Entry& entry, int64_t now, bool afresh = false);
  // A waiting peer whose progress has stood for its grace, short of whole.
  bool stalledWaiting(Entry& entry, int64_t now, bool afresh = false);
  // Of the waiting that have stalled, the one with least progress, stalled
  // longest; none when none has.
  Entry* leastProgressWaiting(int64_t now);
  // Of the waiting connections of the source with most connections here,
  // when it has two or more, the latest.
  Entry* busiestSourcesLatest();
  // When the first holder may be dropped (no earlier than now + 1 ms), or
  // `deadline`.
  int64_t nextStall(int64_t now, int64_t deadline);

  // What a slot does, by its id.
  bool awaitTurn(uint64_t id);
  void markStep(uint64_t id);
  void leave(uint64_t id);

  mutable std::mutex preAuthLock_;
  std::condition_variable room_;  // told when a waiting connection goes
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
