#include "daemon/state/daemon_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "daemon/sessions/remote_session.h"
#include "daemon/state/gpu_ownership.h"

namespace ot {
namespace {

std::vector<uint8_t> tokenFor(uint64_t n) {
  std::vector<uint8_t> token(32, 0x5a);
  for (int i = 0; i < 8; ++i) token[i] = static_cast<uint8_t>(n >> (8 * i));
  return token;
}

TEST(DaemonStateTest, OneStatePerProcessWhoseLaterInitReplacesOnlyTheContext) {
  int first = 0;
  int second = 0;
  auto* firstContext = reinterpret_cast<TlsServerContext*>(&first);
  auto* secondContext = reinterpret_cast<TlsServerContext*>(&second);

  DaemonState& made = daemonState();  // made without a context, as a connection may find it
  EXPECT_EQ(made.serverContext.load(), nullptr);
  DaemonState& state = initDaemonState(firstContext);
  EXPECT_EQ(&state, &made);
  EXPECT_EQ(state.serverContext.load(), firstContext);

  uint64_t number = takeConnectionNumber(state);
  SessionRef session = openSession(state, tokenFor(number));
  EXPECT_EQ(&initDaemonState(secondContext), &state);
  EXPECT_EQ(state.serverContext.load(), secondContext);
  EXPECT_EQ(takeConnectionNumber(state), number + 1);  // the counter goes on
  EXPECT_EQ(findSession(state, tokenFor(number)), session);  // the sessions stay
  closeSession(state, session);
}

TEST(DaemonStateTest, ConnectionNumbersAreNeverHandedOutTwice) {
  DaemonState state;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(takeConnectionNumber(state));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (const auto& numbers : taken) all.insert(all.end(), numbers.begin(), numbers.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

// Connections that each own the GPUs for a moment and meanwhile open, find,
// feed and close their sessions: under ThreadSanitizer every session
// operation runs both with gpuLock held and without, so two locks ever
// nested in both orders are reported. gpuLock itself is only try-locked and
// so never waited for; that closeSession lets go of the session's lock
// before it takes sessionsLock is shown in remote_session_test.
TEST(DaemonStateTest, LocksTakenInTheirOrderFromManyConnections) {
  DaemonState state;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> owned{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        uint64_t n = takeConnectionNumber(state);
        SessionRef session = openSession(state, tokenFor(n));
        if (acquireGpus(state, n, 1)) {
          ++owned;
          if (!gpusFreeFor(state, n) || findSession(state, tokenFor(n)) != session) ++faults;
          queueSessionResult(*session, {1, 2, 3});
          releaseGpus(state, n);
        } else {
          queueSessionResult(*session, {4});
        }
        if (!attachSession(*session) || !popSessionResult(*session)) ++faults;
        closeSession(state, session);
        if (findSession(state, tokenFor(n)) != nullptr || popSessionResult(*session)) ++faults;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults, 0);
  EXPECT_GT(owned, 0);
  EXPECT_TRUE(state.sessions.empty());
  EXPECT_EQ(state.gpuOwner, 0u);
}

}  // namespace
}  // namespace ot
