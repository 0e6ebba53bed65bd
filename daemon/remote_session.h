// ParRemoteSession: where an authenticated program's two links meet. The
// control link's thread opens the session, queues every result body and
// closes it when the link ends; the results link's thread (results_link.h)
// attaches once and pops the bodies in queue order. Each session's lock
// guards its queue and flags, and wake is where a popper waits. The open
// sessions are DaemonState::sessions under sessionsLock; no code holds a
// session's lock and sessionsLock at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/session_queue_limits.h"
#include "runtime/base/thread.h"

namespace ot {

struct DaemonState;

class ParRemoteSession {
 public:
  ParRemoteSession(std::vector<uint8_t> token, SessionQueueLimits limits)
      : token(std::move(token)), limits(limits) {}
  ParRemoteSession(const ParRemoteSession&) = delete;
  ParRemoteSession& operator=(const ParRemoteSession&) = delete;

  // "<ParRemoteSession>(finished, attached)".
  std::string describe() const;

 private:
  friend bool sessionTokenEquals(const ParRemoteSession&, std::optional<std::span<const uint8_t>>);
  friend bool queueSessionResult(ParRemoteSession&, std::vector<uint8_t>);
  friend std::optional<std::vector<uint8_t>> popSessionResult(ParRemoteSession&);
  friend bool attachSession(ParRemoteSession&);
  friend void closeSession(DaemonState&, const std::shared_ptr<ParRemoteSession>&);

  const std::vector<uint8_t> token;  // the TOKEN the program presents; never changed
  const SessionQueueLimits limits;
  mutable Mutex lock;
  Condition wake;
  std::deque<std::vector<uint8_t>> queue;  // result bodies, oldest first
  uint64_t queuedBytes = 0;                // their bytes together
  bool finished = false;                   // set by closeSession; never cleared
  bool attached = false;                   // set by the first attachSession; never cleared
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
// the body would pass the session's bounds (session_queue_limits.h): the
// control link must then end.
bool queueSessionResult(ParRemoteSession& session, std::vector<uint8_t> payload);

// The oldest queued body; waits while the queue is empty and the session
// open. None once the session is finished and every body was handed out.
std::optional<std::vector<uint8_t>> popSessionResult(ParRemoteSession& session);

// Marks the session attached to a results link; true only for the call that
// set the mark, so a session is served by one results link in its life.
bool attachSession(ParRemoteSession& session);

// Ends the session: marks it finished and wakes every popper (under the
// session's lock), then removes this very session from the open ones (under
// sessionsLock). Bodies still queued are handed out before none.
void closeSession(DaemonState& state, const SessionRef& session);

}  // namespace ot
