// ParRemoteSession: where an authenticated program's two links meet. The
// control link's thread opens the session, queues every result body and
// closes it when the link ends; the results link's thread (results_link.h)
// attaches once and pops the bodies in queue order, each counted as held
// until its last byte was sent (resultSent). Each session's lock
// guards its queue and flags; wake is where the popper sleeps (woken only
// while it does, after the lock is let go), linkGone where the closer waits
// for the results link to end. The open sessions are
// DaemonState::sessions, the closed ones that may still hold bytes
// DaemonState::closedSessions, both under sessionsLock; no code holds a
// session's lock and sessionsLock at once. What all sessions queue or are sending is
// counted in DaemonState::queuedResultBytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/state/session_queue_limits.h"
#include "runtime/base/parking_spot.h"
#include "runtime/base/thread.h"
#include "runtime/net/socket_shutoff.h"

namespace ot {

struct DaemonState;

class ParRemoteSession {
 public:
  // daemon: the state whose sessions share the daemon-wide bound (none:
  // only this session's bounds hold).
  ParRemoteSession(std::vector<uint8_t> token, SessionQueueLimits limits,
                   DaemonState* daemon = nullptr)
      : token(std::move(token)), limits(limits), daemon(daemon) {}
  // Gives its queued bytes back to the daemon-wide count.
  ~ParRemoteSession();
  ParRemoteSession(const ParRemoteSession&) = delete;
  ParRemoteSession& operator=(const ParRemoteSession&) = delete;

  // "<ParRemoteSession>(finished, attached)".
  std::string describe() const;

 private:
  friend bool sessionTokenEquals(const ParRemoteSession&, std::optional<std::span<const uint8_t>>);
  friend bool queueSessionResult(ParRemoteSession&, std::vector<uint8_t>);
  friend std::optional<std::vector<uint8_t>> popSessionResult(ParRemoteSession&);
  friend void resultProgress(ParRemoteSession&);
  friend void resultSent(ParRemoteSession&);
  friend void keepSpentBody(ParRemoteSession&, std::vector<uint8_t>);
  friend std::vector<uint8_t> takeSpentBody(ParRemoteSession&);
  friend bool attachSession(ParRemoteSession&, int64_t);
  friend void detachSession(ParRemoteSession&);
  friend void closeSession(DaemonState&, const std::shared_ptr<ParRemoteSession>&);
  friend void awaitResultsLinkEnd(ParRemoteSession&, int32_t);
  friend bool sessionEnded(const ParRemoteSession&);
  friend bool admitDaemonWide(ParRemoteSession&, uint64_t);
  friend void endSession(ParRemoteSession&);
  friend std::shared_ptr<ParRemoteSession> longestUnreadSession(DaemonState&, ParRemoteSession&);

  // Drops every queued body (under lock), giving their bytes back, and
  // those of the body being sent (which the results link frees once its
  // send fails).
  void dropQueue();
  // The monotonic time now, by the daemon's clock where there is one.
  int64_t nowMicros() const;

  const std::vector<uint8_t> token;  // the TOKEN the program presents; never changed
  const SessionQueueLimits limits;
  DaemonState* const daemon;
  mutable Mutex lock;
  ParkingSpot wake;    // the popper sleeps here for a body or the end
  Condition linkGone;  // the closer waits here for the results link to end
  std::deque<std::vector<uint8_t>> queue;  // result bodies, oldest first
  uint64_t sendingBytes = 0;  // of the body the results link is sending (0: none)
  std::vector<std::vector<uint8_t>> spent;  // sent bodies kept for reuse (keepSpentBody)
  // Their bytes and the body being sent's together; written under lock,
  // read without it by the search for the session whose results wait
  // longest unread.
  std::atomic<uint64_t> queuedBytes{0};
  // Since when what it holds waits unread: the later of the moment it
  // last came to hold a body and the last time the reader took bytes (a
  // pop, a piece of a body sent; monotonic microseconds); kNothingUnread
  // while it holds none. Written under lock, read without it by the same
  // search.
  static constexpr int64_t kNothingUnread = INT64_MAX;
  std::atomic<int64_t> unreadSinceMicros{kNothingUnread};
  bool finished = false;                   // set by closeSession or endSession; never cleared
  bool ended = false;                      // set by endSession; never cleared
  bool attached = false;                   // set by the first attachSession; never cleared
  bool resultsLinkIn = false;              // a results link serves it now
  SocketShutoff resultsSocket;             // that link's socket while it does (none: unknown)
};

using SessionRef = std::shared_ptr<ParRemoteSession>;

// A new session for the token with an empty queue, bounded by the state's
// sessionQueueLimits, appended to the open sessions.
SessionRef openSession(DaemonState& state, std::vector<uint8_t> token);

// The first open session whose token equals the presented bytes; none when
// nothing is presented or no session matches.
SessionRef findSession(DaemonState& state, std::optional<std::span<const uint8_t>> presented);

// True exactly when bytes are presented and they have the token's length
// and bytes; the time taken does not depend on where they differ.
bool sessionTokenEquals(const ParRemoteSession& session,
                        std::optional<std::span<const uint8_t>> presented);

// Appends a result body and wakes one popper. False, queueing nothing, when
// the body would pass the session's bounds (session_queue_limits.h), when
// the session was ended or finished, or when it would pass the daemon-wide
// bound and this session's results have waited unread longest: the control
// link must then end. While another session's results have waited longer
// (no results link takes them, or its link stopped taking them), that one
// is ended (endSession) and the next such one, until the body fits; a
// session whose results are taken as they come is never ended while one
// that leaves its results unread holds bytes, whatever their sizes.
bool queueSessionResult(ParRemoteSession& session, std::vector<uint8_t> payload);

// Ends a session for leaving its results unread at the daemon-wide bound:
// its queue is dropped, it is finished, its results link's socket is shut
// down (a send in progress fails at once, freeing its body), and
// sessionEnded tells its control link to end.
void endSession(ParRemoteSession& session);
bool sessionEnded(const ParRemoteSession& session);

// The oldest queued body; waits while the queue is empty and the session
// open. None once the session is finished and every body was handed out.
// The body stays counted, in the session's bytes and the daemon-wide
// bound, until resultSent: a slow reader holds what it has not taken.
std::optional<std::vector<uint8_t>> popSessionResult(ParRemoteSession& session);
// While the popped body is sent: the reader took bytes of it now, so its
// results wait unread from now.
void resultProgress(ParRemoteSession& session);
// The popped body's send ended (sent whole or failed): its bytes are given
// back.
void resultSent(ParRemoteSession& session);

// Result bodies kept per link: the results link hands each body back once
// its DONE was sent whole, and the control link writes the next tile's
// result into one (takeSpentBody), so result bodies reuse memory already
// written instead of fresh pages. A session keeps at most
// kSpentBodiesKept bodies, of kSpentBodyBytesMax bytes (capacity) together,
// and all sessions of a daemon kSpentBodyBytesDaemonMax
// (DaemonState::spentBodyBytes); others are freed, and the kept ones go
// with the session. takeSpentBody gives an empty vector, with the memory of
// a kept body when there is one.
inline constexpr size_t kSpentBodiesKept = 4;
inline constexpr size_t kSpentBodyBytesMax = size_t{32} << 20;
inline constexpr uint64_t kSpentBodyBytesDaemonMax = uint64_t{128} << 20;
void keepSpentBody(ParRemoteSession& session, std::vector<uint8_t> body);
std::vector<uint8_t> takeSpentBody(ParRemoteSession& session);

// Marks the session attached to a results link on that socket (-1: none
// known); true only for the call that set the mark, so a session is served
// by one results link in its life.
bool attachSession(ParRemoteSession& session, int64_t socketHandle = -1);
// The results link's end: it serves the session no more (its socket is
// still open). Wakes a closer waiting for it.
void detachSession(ParRemoteSession& session);

// After closeSession: waits up to withinMs for the results link to send
// what is queued and end; past that the queue is dropped and the link's
// socket shut down, so a link that reads slowly cannot keep a session
// after its control link. Returns at once when no results link serves it.
void awaitResultsLinkEnd(ParRemoteSession& session, int32_t withinMs);

// Ends the session: marks it finished and wakes every popper (under the
// session's lock), then moves this very session from the open ones to the
// closed ones (under sessionsLock), where the daemon-wide bound still finds
// it while it holds bytes. Bodies still queued are handed out before none.
void closeSession(DaemonState& state, const SessionRef& session);

}  // namespace ot
