#include "daemon/sessions/remote_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "daemon/state/daemon_state.h"
#include "runtime/base/clock.h"
#include "runtime/base/constant_time.h"

namespace ot {

std::string ParRemoteSession::describe() const {
  std::lock_guard<Mutex> hold(lock);
  char text[48];
  std::snprintf(text, sizeof text, "<ParRemoteSession>(%u, %u)", unsigned{finished},
                unsigned{attached});
  return text;
}

ParRemoteSession::~ParRemoteSession() {
  if (daemon == nullptr) return;
  daemon->queuedResultBytes.fetch_sub(queuedBytes.load(), std::memory_order_acq_rel);
  uint64_t spentBytes = 0;
  for (const std::vector<uint8_t>& body : spent) spentBytes += body.capacity();
  daemon->spentBodyBytes.fetch_sub(spentBytes, std::memory_order_acq_rel);
}

int64_t ParRemoteSession::nowMicros() const {
  return daemon != nullptr ? daemon->clock.monotonicMicros() : monotonicMicros();
}

void ParRemoteSession::dropQueue() {
  std::deque<std::vector<uint8_t>> dropped;
  {
    std::lock_guard<Mutex> hold(lock);
    dropped.swap(queue);
    unreadSinceMicros.store(kNothingUnread);
    sendingBytes = 0;
    const uint64_t bytes = queuedBytes.exchange(0);
    if (daemon != nullptr) daemon->queuedResultBytes.fetch_sub(bytes, std::memory_order_acq_rel);
  }
}  // the bodies are freed here, outside the lock

SessionRef openSession(DaemonState& state, std::vector<uint8_t> token) {
  auto session =
      std::make_shared<ParRemoteSession>(std::move(token), state.sessionQueueLimits, &state);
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

// The session other than `adding`, open or with its control link ended
// while it still holds bytes, whose queued results have waited unread
// longest, if they have waited longer than `adding`'s (a body it adds to
// an empty queue waits from now); none when `adding`'s have waited
// longest. A session that holds nothing is never the one.
SessionRef longestUnreadSession(DaemonState& state, ParRemoteSession& adding) {
  SessionRef longest;
  int64_t since = std::min(adding.unreadSinceMicros.load(), adding.nowMicros());
  const auto consider = [&](const SessionRef& session) {
    if (session.get() == &adding || session->queuedBytes.load() == 0) return;
    const int64_t sessionSince = session->unreadSinceMicros.load();
    if (sessionSince < since) {
      since = sessionSince;
      longest = session;
    }
  };
  std::lock_guard<Mutex> hold(state.sessionsLock);
  for (const SessionRef& open : state.sessions) consider(open);
  std::erase_if(state.closedSessions, [](const std::weak_ptr<ParRemoteSession>& closed) { return closed.expired(); });
  for (const std::weak_ptr<ParRemoteSession>& closed : state.closedSessions) {
    if (SessionRef session = closed.lock()) consider(session);
  }
  return longest;
}

// Counts the bytes into the daemon-wide bound, ending the sessions whose
// results have waited unread longer than this one's until they fit; false
// when this one's have waited longest.
bool admitDaemonWide(ParRemoteSession& session, uint64_t bytes) {
  DaemonState& state = *session.daemon;
  const uint64_t bound = session.limits.daemonMaxBytes;
  for (;;) {
    uint64_t queued = state.queuedResultBytes.load();
    while (queued <= bound && bytes <= bound - queued) {
      if (state.queuedResultBytes.compare_exchange_weak(queued, queued + bytes)) return true;
    }
    SessionRef longest = longestUnreadSession(state, session);
    if (!longest) return false;
    endSession(*longest);
  }
}

bool queueSessionResult(ParRemoteSession& session, std::vector<uint8_t> payload) {
  {
    std::lock_guard<Mutex> hold(session.lock);
    const SessionQueueLimits& limits = session.limits;
    const uint64_t queuedBytes = session.queuedBytes.load();
    const bool pastBytes = queuedBytes > limits.maxBytes || payload.size() > limits.maxBytes - queuedBytes;
    if (session.finished || session.queue.size() >= limits.maxPayloads ||
        (session.queue.size() >= limits.takenWhateverTheirSize && pastBytes)) {
      return false;
    }
  }
  const uint64_t bytes = payload.size();
  if (session.daemon != nullptr && !admitDaemonWide(session, bytes)) return false;
  {
    std::lock_guard<Mutex> hold(session.lock);
    if (session.finished) {  // ended meanwhile
      if (session.daemon != nullptr) session.daemon->queuedResultBytes.fetch_sub(bytes);
      return false;
    }
    session.queuedBytes.fetch_add(bytes);
    if (session.queue.empty() && session.sendingBytes == 0) {
      session.unreadSinceMicros.store(session.nowMicros());
    }
    session.queue.push_back(std::move(payload));
  }
  session.wake.wake();
  return true;
}

void endSession(ParRemoteSession& session) {
  {
    std::lock_guard<Mutex> hold(session.lock);
    session.ended = true;
    session.finished = true;
    session.resultsSocket.shutDown(/*abortive=*/true);
  }
  session.wake.wake();
  session.dropQueue();
}

bool sessionEnded(const ParRemoteSession& session) {
  std::lock_guard<Mutex> hold(session.lock);
  return session.ended;
}

std::optional<std::vector<uint8_t>> popSessionResult(ParRemoteSession& session) {
  std::unique_lock<Mutex> hold(session.lock);
  while (session.queue.empty() && !session.finished) {
    const uint32_t ticket = session.wake.announce();
    hold.unlock();
    session.wake.park(ticket);
    hold.lock();
  }
  if (session.queue.empty()) return std::nullopt;
  std::vector<uint8_t> payload = std::move(session.queue.front());
  session.queue.pop_front();
  session.sendingBytes = payload.size();
  session.unreadSinceMicros.store(session.nowMicros());
  return payload;
}

void resultProgress(ParRemoteSession& session) {
  std::lock_guard<Mutex> hold(session.lock);
  if (session.sendingBytes > 0) session.unreadSinceMicros.store(session.nowMicros());
}

void resultSent(ParRemoteSession& session) {
  std::lock_guard<Mutex> hold(session.lock);
  const uint64_t bytes = std::exchange(session.sendingBytes, 0);
  session.unreadSinceMicros.store(session.queue.empty() ? ParRemoteSession::kNothingUnread
                                                        : session.nowMicros());
  session.queuedBytes.fetch_sub(bytes);
  if (session.daemon != nullptr) session.daemon->queuedResultBytes.fetch_sub(bytes);
}

namespace {

// Counts a body's capacity into the daemon-wide bound of kept bodies; false,
// counting nothing, when it would pass it.
bool admitSpentDaemonWide(DaemonState* daemon, uint64_t bytes) {
  if (daemon == nullptr) return true;
  uint64_t kept = daemon->spentBodyBytes.load();
  do {
    if (kept > kSpentBodyBytesDaemonMax || bytes > kSpentBodyBytesDaemonMax - kept) return false;
  } while (!daemon->spentBodyBytes.compare_exchange_weak(kept, kept + bytes));
  return true;
}

}  // namespace

void keepSpentBody(ParRemoteSession& session, std::vector<uint8_t> body) {
  const uint64_t bytes = body.capacity();
  if (bytes == 0) return;
  std::lock_guard<Mutex> hold(session.lock);
  size_t kept = bytes;
  for (const std::vector<uint8_t>& other : session.spent) kept += other.capacity();
  if (session.spent.size() < kSpentBodiesKept && kept <= kSpentBodyBytesMax &&
      admitSpentDaemonWide(session.daemon, bytes)) {
    session.spent.push_back(std::move(body));
  }
}  // a body not kept is freed here, outside the lock

std::vector<uint8_t> takeSpentBody(ParRemoteSession& session) {
  std::vector<uint8_t> body;
  {
    std::lock_guard<Mutex> hold(session.lock);
    if (session.spent.empty()) return body;
    body = std::move(session.spent.back());
    session.spent.pop_back();
  }
  if (session.daemon != nullptr) session.daemon->spentBodyBytes.fetch_sub(body.capacity());
  body.clear();
  return body;
}

bool attachSession(ParRemoteSession& session, int64_t socketHandle) {
  std::lock_guard<Mutex> hold(session.lock);
  if (session.attached) return false;
  session.attached = true;
  session.resultsLinkIn = true;
  session.resultsSocket = SocketShutoff(static_cast<int>(socketHandle));
  return true;
}

void detachSession(ParRemoteSession& session) {
  std::lock_guard<Mutex> hold(session.lock);
  session.resultsLinkIn = false;
  session.resultsSocket = SocketShutoff();
  session.linkGone.notify_all();
}

void awaitResultsLinkEnd(ParRemoteSession& session, int32_t withinMs) {
  {
    std::unique_lock<Mutex> hold(session.lock);
    if (session.linkGone.wait_for(hold, std::chrono::milliseconds(withinMs),
                              [&] { return !session.resultsLinkIn; })) {
      return;
    }
    // Through the session's own descriptor of the link's socket (its
    // thread may have closed its own): the shutdown wakes the thread from
    // its send, and the last close resets the connection, so what the
    // kernel still holds for the peer is dropped too.
    session.resultsSocket.shutDown(/*abortive=*/true);
  }
  session.dropQueue();
}

void closeSession(DaemonState& state, const SessionRef& session) {
  {
    std::lock_guard<Mutex> hold(session->lock);
    session->finished = true;
  }
  session->wake.wake();
  std::lock_guard<Mutex> hold(state.sessionsLock);
  auto open = std::find(state.sessions.begin(), state.sessions.end(), session);
  if (open == state.sessions.end()) return;
  state.sessions.erase(open);
  // What its results link still sends counts till it is sent.
  std::erase_if(state.closedSessions, [](const std::weak_ptr<ParRemoteSession>& closed) { return closed.expired(); });
  state.closedSessions.push_back(session);
}

}  // namespace ot
