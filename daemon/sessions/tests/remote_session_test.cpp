#include "daemon/sessions/remote_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/state/daemon_state.h"
#include "daemon/state/tests/socket_reuse.h"

namespace ot {
namespace {

std::vector<uint8_t> token32(uint8_t seed) {
  std::vector<uint8_t> token(32);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(seed + 7 * i);
  return token;
}

std::vector<uint8_t> bytes(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text));
}

// Pops the oldest body and sends it whole, as the results link does.
std::optional<std::vector<uint8_t>> popSent(ParRemoteSession& session) {
  std::optional<std::vector<uint8_t>> body = popSessionResult(session);
  if (body) resultSent(session);
  return body;
}

std::string text(const std::optional<std::vector<uint8_t>>& payload) {
  return payload ? std::string(payload->begin(), payload->end()) : "(none)";
}

TEST(RemoteSessionTest, ATokenMatchesOnlyItsOwnBytesAtItsOwnLength) {
  DaemonState state;
  const std::vector<uint8_t> token = token32(3);
  SessionRef session = openSession(state, token);
  auto changed = [&](size_t at) {
    std::vector<uint8_t> other = token;
    other[at] ^= 0x01;
    return other;
  };
  std::vector<uint8_t> longer = token;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> presented;
    bool equal;
  };
  const Case cases[] = {
      {"the token", token, true},
      {"nothing presented", std::nullopt, false},
      {"no bytes", std::vector<uint8_t>{}, false},
      {"its first 31 bytes", std::vector<uint8_t>(token.begin(), token.end() - 1), false},
      {"33 bytes beginning with it", longer, false},
      {"first byte changed", changed(0), false},
      {"byte 17 changed", changed(17), false},
      {"last byte changed", changed(31), false},
      {"another token", token32(4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const uint8_t>> presented;
    if (c.presented) presented = std::span<const uint8_t>(*c.presented);
    EXPECT_EQ(sessionTokenEquals(*session, presented), c.equal);
    EXPECT_EQ(findSession(state, presented), c.equal ? session : nullptr);
  }
}

TEST(RemoteSessionTest, FindGivesTheFirstOpenedAndCloseRemovesThatVeryObject) {
  DaemonState state;
  SessionRef first = openSession(state, token32(1));
  SessionRef twin = openSession(state, token32(1));  // the same token bytes
  SessionRef other = openSession(state, token32(2));
  EXPECT_EQ(findSession(state, token32(1)), first);
  closeSession(state, twin);  // not the first with equal bytes: the twin itself
  EXPECT_EQ(findSession(state, token32(1)), first);
  EXPECT_EQ(state.sessions.size(), 2u);
  closeSession(state, first);
  EXPECT_EQ(findSession(state, token32(1)), nullptr);
  EXPECT_EQ(findSession(state, token32(2)), other);
  closeSession(state, first);  // a second close leaves the others alone
  EXPECT_EQ(state.sessions.size(), 1u);
  closeSession(state, other);
  EXPECT_TRUE(state.sessions.empty());
}

TEST(RemoteSessionTest, AClosedSessionHandsOutItsQueueAndThenNone) {
  DaemonState state;
  SessionRef session = openSession(state, token32(1));
  EXPECT_EQ(session->describe(), "<ParRemoteSession>(0, 0)");
  ASSERT_TRUE(queueSessionResult(*session, bytes("a")));
  ASSERT_TRUE(queueSessionResult(*session, bytes("b")));
  closeSession(state, session);
  EXPECT_EQ(session->describe(), "<ParRemoteSession>(1, 0)");
  EXPECT_EQ(text(popSent(*session)), "a");
  EXPECT_EQ(text(popSent(*session)), "b");
  EXPECT_EQ(text(popSent(*session)), "(none)");  // at once: the test would hang otherwise
  EXPECT_EQ(text(popSent(*session)), "(none)");
}

// A body comes back for reuse only once the results link handed it back
// (after its DONE was sent whole): one popped and still being sent is never
// given out again, and a kept one comes out empty, with its memory.
TEST(RemoteSessionTest, ASpentBodyIsReusedOnlyOnceItWasSent) {
  DaemonState state;
  SessionRef session = openSession(state, token32(1));
  std::vector<uint8_t> body(1000, 7);
  const uint8_t* memory = body.data();
  ASSERT_TRUE(queueSessionResult(*session, std::move(body)));
  std::optional<std::vector<uint8_t>> sending = popSessionResult(*session);
  ASSERT_TRUE(sending);
  EXPECT_EQ(takeSpentBody(*session).capacity(), 0u);  // still being sent

  keepSpentBody(*session, std::move(*sending));
  std::vector<uint8_t> reused = takeSpentBody(*session);
  EXPECT_EQ(reused.data(), memory);
  EXPECT_TRUE(reused.empty());
  EXPECT_GE(reused.capacity(), 1000u);
  EXPECT_EQ(takeSpentBody(*session).capacity(), 0u);  // handed out once
  closeSession(state, session);
}

TEST(RemoteSessionTest, ASessionKeepsFewSpentBodies) {
  DaemonState state;
  SessionRef session = openSession(state, token32(1));
  for (size_t i = 0; i < kSpentBodiesKept + 2; ++i) keepSpentBody(*session, std::vector<uint8_t>(64));
  size_t kept = 0;
  while (takeSpentBody(*session).capacity() > 0) ++kept;
  EXPECT_EQ(kept, kSpentBodiesKept);

  // Bodies together within kSpentBodyBytesMax.
  keepSpentBody(*session, std::vector<uint8_t>(kSpentBodyBytesMax / 2));
  keepSpentBody(*session, std::vector<uint8_t>(kSpentBodyBytesMax / 2));
  keepSpentBody(*session, std::vector<uint8_t>(1));
  kept = 0;
  while (takeSpentBody(*session).capacity() > 0) ++kept;
  EXPECT_EQ(kept, 2u);
  closeSession(state, session);
}

// Kept bodies are memory no queue counts: all sessions together keep at
// most kSpentBodyBytesDaemonMax, and what a session kept goes back to that
// bound when it is taken or the session goes.
TEST(RemoteSessionTest, SessionsTogetherKeepSpentBodiesWithinTheDaemonBound) {
  DaemonState state;
  auto reserved = [](size_t bytes) {
    std::vector<uint8_t> body;
    body.reserve(bytes);  // never written: costs no pages
    return body;
  };
  const size_t perSession = kSpentBodyBytesMax;
  const size_t fill = kSpentBodyBytesDaemonMax / perSession;
  std::vector<SessionRef> sessions;
  for (size_t i = 0; i <= fill; ++i) {
    sessions.push_back(openSession(state, token32(static_cast<uint8_t>(i + 1))));
    keepSpentBody(*sessions.back(), reserved(perSession));
  }
  EXPECT_EQ(state.spentBodyBytes.load(), fill * perSession);
  EXPECT_EQ(takeSpentBody(*sessions.back()).capacity(), 0u) << "past the daemon's bound";

  EXPECT_GE(takeSpentBody(*sessions.front()).capacity(), perSession);
  keepSpentBody(*sessions.back(), reserved(perSession));
  EXPECT_GE(takeSpentBody(*sessions.back()).capacity(), perSession);
  for (SessionRef& session : sessions) closeSession(state, session);
  sessions.clear();
  EXPECT_EQ(state.spentBodyBytes.load(), 0u);
}

// closeSession ends the session under the session's lock and lets go of it
// before it waits for sessionsLock: while another connection holds the
// list, a popper waiting in the session already gets none and the session
// is still listed.
TEST(RemoteSessionTest, ACloseEndsThePoppingBeforeItTakesTheSessionList) {
  DaemonState state;
  SessionRef session = openSession(state, token32(5));
  auto popped = std::async(std::launch::async, [&] { return popSessionResult(*session); });
  std::future<void> closed;
  std::future_status whileListHeld;
  size_t listedMeanwhile = 0;
  {
    std::lock_guard<Mutex> list(state.sessionsLock);
    closed = std::async(std::launch::async, [&] { closeSession(state, session); });
    whileListHeld = popped.wait_for(std::chrono::seconds(10));
    listedMeanwhile = state.sessions.size();
  }
  closed.get();
  EXPECT_EQ(whileListHeld, std::future_status::ready);
  EXPECT_EQ(listedMeanwhile, 1u);
  EXPECT_FALSE(popped.get().has_value());
  EXPECT_TRUE(state.sessions.empty());
}

TEST(RemoteSessionTest, OnlyTheFirstAttachSetsTheMark) {
  DaemonState state;
  SessionRef session = openSession(state, token32(1));
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (attachSession(*session)) ++winners;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(winners, 1);
  EXPECT_FALSE(attachSession(*session));
  closeSession(state, session);
  EXPECT_FALSE(attachSession(*session));  // never cleared, not even by the close
  EXPECT_EQ(session->describe(), "<ParRemoteSession>(1, 1)");
}

// The results link's thread closes its stream when a send fails, before
// it detaches; a close of the session that finds the link still attached
// past its wait must shut down that link's socket, not the next one opened
// under the same number.
TEST(RemoteSessionTest, CuttingOffAResultsLinkWhoseSocketClosedSparesTheNextSocket) {
  DaemonState state;
  SessionRef session = openSession(state, token32(2));
  testing::SocketPair link;
  ASSERT_TRUE(attachSession(*session, link.near));
  testing::SocketPair newcomer = link.closeNearAndReuseItsNumber();
  closeSession(state, session);
  awaitResultsLinkEnd(*session, 0);
  EXPECT_TRUE(newcomer.stillCarriesBytes()) << "the reused number was shut down";
  detachSession(*session);
  EXPECT_TRUE(link.farSeesTheEnd());
}

TEST(RemoteSessionTest, TheQueueRefusesABodyPastEitherBound) {
  DaemonState state;
  state.sessionQueueLimits = {3, 10, 0};
  SessionRef session = openSession(state, token32(1));
  EXPECT_TRUE(queueSessionResult(*session, bytes("123456")));
  EXPECT_FALSE(queueSessionResult(*session, bytes("12345")));  // 11 bytes
  EXPECT_TRUE(queueSessionResult(*session, bytes("1234")));    // exactly 10
  EXPECT_FALSE(queueSessionResult(*session, bytes("1")));
  EXPECT_TRUE(queueSessionResult(*session, {}));               // three bodies
  EXPECT_FALSE(queueSessionResult(*session, {}));              // a fourth
  EXPECT_EQ(text(popSent(*session)), "123456");       // frees a place and 6 bytes
  EXPECT_TRUE(queueSessionResult(*session, bytes("abcdef")));
  EXPECT_FALSE(queueSessionResult(*session, {}));
  EXPECT_EQ(text(popSent(*session)), "1234");
  EXPECT_EQ(text(popSent(*session)), "");
  EXPECT_EQ(text(popSent(*session)), "abcdef");
  closeSession(state, session);

  SessionRef fresh = openSession(state, token32(2));
  EXPECT_FALSE(queueSessionResult(*fresh, bytes("12345678901")));  // one body above the byte bound
  closeSession(state, fresh);
}

// At the daemon-wide bound the victim is the session whose results have
// waited unread longest: the time since its queue last became non-empty or
// was last popped, never the bytes it holds. A session that reads is spared
// while one that leaves its results holds any; the adding session is
// refused once its own have waited longest.
TEST(RemoteSessionTest, TheDaemonWideBoundEndsTheSessionWhoseResultsWaitedUnreadLongest) {
  DaemonState state;
  int64_t now = 0;
  state.clock.monotonicMicros = [&now] { return now; };
  state.sessionQueueLimits = {.maxPayloads = 16, .maxBytes = 100, .takenWhateverTheirSize = 3,
                              .daemonMaxBytes = 20};
  SessionRef reader = openSession(state, token32(1));
  SessionRef hoarder = openSession(state, token32(2));
  SessionRef adder = openSession(state, token32(3));

  now = 10;
  ASSERT_TRUE(queueSessionResult(*reader, bytes("rrrrrrrr")));  // 8 bytes, queued first
  now = 20;
  ASSERT_TRUE(queueSessionResult(*hoarder, bytes("hh")));        // 2 bytes, never read
  now = 30;
  EXPECT_EQ(text(popSent(*reader)), "rrrrrrrr");
  ASSERT_TRUE(queueSessionResult(*reader, bytes("rrrrrrrrr")));  // 9 bytes, waits from 30
  now = 40;
  ASSERT_TRUE(queueSessionResult(*reader, bytes("r")));          // still from 30
  now = 50;
  // 12 of 20 queued; the adder's 9 pass the bound: the hoarder, holding
  // least, has waited longest and goes; 10 + 9 then fit.
  EXPECT_TRUE(queueSessionResult(*adder, bytes("aaaaaaaaa")));
  EXPECT_TRUE(sessionEnded(*hoarder));
  EXPECT_FALSE(sessionEnded(*reader));
  EXPECT_EQ(state.queuedResultBytes.load(), 19u);

  now = 60;
  EXPECT_EQ(text(popSent(*reader)), "rrrrrrrrr");      // reader waits from 60 now
  now = 70;
  // The adder's own results wait from 50, longer than the reader's: it is
  // refused, and the reader keeps its byte.
  EXPECT_FALSE(queueSessionResult(*adder, bytes("aaaaaaaaaaaa")));
  EXPECT_FALSE(sessionEnded(*reader));
  EXPECT_EQ(state.queuedResultBytes.load(), 10u);

  // A session that holds nothing frees nothing and is never the one, though
  // it has nothing read since long before.
  SessionRef empty = openSession(state, token32(4));
  now = 80;
  EXPECT_EQ(text(popSent(*reader)), "r");
  EXPECT_TRUE(queueSessionResult(*reader, bytes("rrrrrrrrrrrr")));  // 9 + 12 pass 20
  EXPECT_TRUE(sessionEnded(*adder));
  EXPECT_FALSE(sessionEnded(*empty));
  EXPECT_EQ(state.queuedResultBytes.load(), 12u);
  for (const SessionRef& session : {reader, hoarder, adder, empty}) closeSession(state, session);
}

// A body being sent holds its bytes until its last byte went: a reader
// that takes a large body slowly is charged for it, its results waiting
// unread from the last time it took bytes. At the bound such a reader goes
// before one that took bytes since, and the adding session is refused once
// what it holds has waited longest; resultSent gives the bytes back.
TEST(RemoteSessionTest, ABodyBeingSentCountsUntilItsLastByteAndAgesFromTheReadersLastBytes) {
  DaemonState state;
  int64_t now = 0;
  state.clock.monotonicMicros = [&now] { return now; };
  state.sessionQueueLimits = {.maxPayloads = 16, .maxBytes = 100, .takenWhateverTheirSize = 3,
                              .daemonMaxBytes = 20};
  SessionRef slow = openSession(state, token32(1));
  SessionRef paused = openSession(state, token32(2));
  SessionRef adder = openSession(state, token32(3));
  now = 10;
  ASSERT_TRUE(queueSessionResult(*slow, bytes("ssssssss")));  // 8 bytes
  ASSERT_TRUE(queueSessionResult(*paused, bytes("pppppppp")));
  now = 20;
  ASSERT_EQ(text(popSessionResult(*slow)), "ssssssss");
  ASSERT_EQ(text(popSessionResult(*paused)), "pppppppp");
  EXPECT_EQ(state.queuedResultBytes.load(), 16u) << "both still being sent";
  now = 30;
  resultProgress(*paused);  // its reader took a piece at 30; the slow one's last at 20
  now = 40;
  EXPECT_TRUE(queueSessionResult(*adder, bytes("aaaaaaaaaa")));  // 16 + 10 pass 20
  EXPECT_TRUE(sessionEnded(*slow));
  EXPECT_FALSE(sessionEnded(*paused));
  EXPECT_EQ(state.queuedResultBytes.load(), 18u);
  resultSent(*slow);  // its send failed: nothing more to give back
  EXPECT_EQ(state.queuedResultBytes.load(), 18u);

  // The paused reader takes a piece again at 45; the adder's body waits
  // from 40, longer: the adder is refused.
  now = 45;
  resultProgress(*paused);
  now = 50;
  EXPECT_FALSE(queueSessionResult(*adder, bytes("aaaa")));
  EXPECT_FALSE(sessionEnded(*paused));
  resultSent(*paused);
  EXPECT_EQ(state.queuedResultBytes.load(), 10u);
  EXPECT_TRUE(queueSessionResult(*adder, bytes("aaaa")));
  for (const SessionRef& session : {slow, paused, adder}) closeSession(state, session);
}

// The bodies of the tiles a program may have unanswered are taken whatever
// their size: a tile whose result passes the byte bound on its own does not
// end the link. Past them the byte bound holds again.
TEST(RemoteSessionTest, TheFirstBodiesPassTheByteBoundAsATilesResultMay) {
  DaemonState state;
  state.sessionQueueLimits.maxBytes = 10;
  ASSERT_EQ(state.sessionQueueLimits.takenWhateverTheirSize, 3u);
  SessionRef session = openSession(state, token32(1));
  EXPECT_TRUE(queueSessionResult(*session, bytes("0123456789ab")));  // 12 bytes alone
  EXPECT_TRUE(queueSessionResult(*session, bytes("0123456789ab")));
  EXPECT_TRUE(queueSessionResult(*session, bytes("0123456789ab")));  // 36 bytes in three
  EXPECT_FALSE(queueSessionResult(*session, {}));                    // a fourth, past the bytes
  EXPECT_EQ(text(popSent(*session)), "0123456789ab");
  EXPECT_EQ(text(popSent(*session)), "0123456789ab");
  EXPECT_TRUE(queueSessionResult(*session, bytes("0123456789ab")));  // two waiting again
  EXPECT_EQ(text(popSent(*session)), "0123456789ab");
  EXPECT_EQ(text(popSent(*session)), "0123456789ab");
  EXPECT_TRUE(queueSessionResult(*session, bytes("1234")));
  EXPECT_TRUE(queueSessionResult(*session, bytes("123456")));
  EXPECT_TRUE(queueSessionResult(*session, bytes("12")));  // three: taken, 12 bytes
  EXPECT_FALSE(queueSessionResult(*session, {}));
  closeSession(state, session);
}

// The control link's thread queues while the results link's thread pops and
// waits; every body arrives once, in order, and the close ends the popping.
TEST(RemoteSessionTest, AProducerAndAConsumerMeetInTheSession) {
  DaemonState state;
  SessionRef session = openSession(state, token32(9));
  constexpr uint32_t kBodies = 20000;
  std::vector<uint32_t> received;
  std::thread consumer([&] {
    while (std::optional<std::vector<uint8_t>> body = popSent(*session)) {
      uint32_t value = 0;
      std::memcpy(&value, body->data(), sizeof value);
      received.push_back(value);
    }
  });
  std::thread producer([&] {
    for (uint32_t i = 0; i < kBodies; ++i) {
      std::vector<uint8_t> body(sizeof i);
      std::memcpy(body.data(), &i, sizeof i);
      // The consumer keeps up with the bound; a refusal would end the link.
      while (!queueSessionResult(*session, body)) std::this_thread::yield();
    }
    closeSession(state, session);
  });
  producer.join();
  consumer.join();
  ASSERT_EQ(received.size(), kBodies);
  for (uint32_t i = 0; i < kBodies; ++i) ASSERT_EQ(received[i], i);
  EXPECT_TRUE(state.sessions.empty());
}

}  // namespace
}  // namespace ot
