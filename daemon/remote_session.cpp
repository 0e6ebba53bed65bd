#include "daemon/remote_session.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "daemon/daemon_state.h"
#include "runtime/base/constant_time.h"

namespace ot {

std::string ParRemoteSession::describe() const {
  std::lock_guard<Mutex> hold(lock);
  char text[48];
  std::snprintf(text, sizeof text, "<ParRemoteSession>(%u, %u)", unsigned{finished},
                unsigned{attached});
  return text;
}

SessionRef openSession(DaemonState& state, std::vector<uint8_t> token) {
  auto session = std::make_shared<ParRemoteSession>(std::move(token), state.sessionQueueLimits);
  std::lock_guard<Mutex> hold(state.sessionsLock);
  state.sessions.push_back(session);
  return session;
}

SessionRef findSession(DaemonState& state, std::optional<std::span<const uint8_t>> presented) {
  if (!presented) return nullptr;
  std::lock_guard<Mutex> hold(state.sessionsLock);
  for (const SessionRef& session : state.sessions) {
    if (sessionTokenEquals(*session, presented)) return session;
  }
  return nullptr;
}

bool sessionTokenEquals(const ParRemoteSession& session,
                        std::optional<std::span<const uint8_t>> presented) {
  if (!presented) return false;
  return constantTimeEquals(session.token.data(), session.token.size(), presented->data(),
                            presented->size());
}

bool queueSessionResult(ParRemoteSession& session, std::vector<uint8_t> payload) {
  std::lock_guard<Mutex> hold(session.lock);
  const SessionQueueLimits& limits = session.limits;
  const bool pastBytes = session.queuedBytes > limits.maxBytes ||
                         payload.size() > limits.maxBytes - session.queuedBytes;
  if (session.queue.size() >= limits.maxPayloads ||
      (session.queue.size() >= limits.takenWhateverTheirSize && pastBytes)) {
    return false;
  }
  session.queuedBytes += payload.size();
  session.queue.push_back(std::move(payload));
  session.wake.notify_one();
  return true;
}

std::optional<std::vector<uint8_t>> popSessionResult(ParRemoteSession& session) {
  std::unique_lock<Mutex> hold(session.lock);
  session.wake.wait(hold, [&] { return !session.queue.empty() || session.finished; });
  if (session.queue.empty()) return std::nullopt;
  std::vector<uint8_t> payload = std::move(session.queue.front());
  session.queue.pop_front();
  session.queuedBytes -= payload.size();
  return payload;
}

bool attachSession(ParRemoteSession& session) {
  std::lock_guard<Mutex> hold(session.lock);
  bool wasAttached = session.attached;
  session.attached = true;
  return !wasAttached;
}

void closeSession(DaemonState& state, const SessionRef& session) {
  {
    std::lock_guard<Mutex> hold(session->lock);
    session->finished = true;
    session->wake.notify_all();
  }
  std::lock_guard<Mutex> hold(state.sessionsLock);
  auto open = std::find(state.sessions.begin(), state.sessions.end(), session);
  if (open != state.sessions.end()) state.sessions.erase(open);
}

}  // namespace ot
