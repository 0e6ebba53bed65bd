#include "daemon/state/gpu_ownership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "daemon/state/daemon_state.h"
#include "daemon/state/tests/connection_thread.h"
#include "runtime/base/clock.h"

namespace ot {
namespace {

using testing::ConnectionThread;

uint64_t ownerOf(DaemonState& state) {
  std::lock_guard<Mutex> hold(state.sessionsLock);
  return state.gpuOwner;
}

// A clock that moves only when the code under test sleeps, so every try and
// deadline test can be counted.
struct SteppedClock {
  std::atomic<int64_t> nowMicros{0};
  std::atomic<int> sleeps{0};
  std::atomic<int64_t> lastSleepMs{0};

  void install(DaemonState& state) {
    state.clock.monotonicMicros = [this] { return nowMicros.load(); };
    state.clock.sleepMilliseconds = [this](int64_t ms) {
      ++sleeps;
      lastSleepMs = ms;
      nowMicros += ms * 1000;
    };
  }
};

class GpuOwnershipTest : public ::testing::Test {
 protected:
  DaemonState state;
  ConnectionThread one;  // connection 1
  ConnectionThread two;  // connection 2
};

TEST_F(GpuOwnershipTest, TheOwnerReenteringGetsTrueAtOnce) {
  SteppedClock clock;
  clock.install(state);
  ASSERT_TRUE(one.run([&] { return acquireGpus(state, 1, 0); }));
  EXPECT_TRUE(one.run([&] { return acquireGpus(state, 1, 0); }));
  EXPECT_TRUE(one.run([&] { return acquireGpus(state, 1, -1); }));
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(ownerOf(state), 1u);
  one.run([&] { releaseGpus(state, 1); });  // one release gives them back: the lock was taken once
  EXPECT_EQ(ownerOf(state), 0u);
  EXPECT_TRUE(two.run([&] { return acquireGpus(state, 2, 0); }));
  two.run([&] { releaseGpus(state, 2); });
}

TEST_F(GpuOwnershipTest, ATimeOutOfZeroOrLessIsExactlyOneTry) {
  SteppedClock clock;
  clock.install(state);
  ASSERT_TRUE(one.run([&] { return acquireGpus(state, 1, 0); }));
  EXPECT_FALSE(two.run([&] { return acquireGpus(state, 2, 0); }));
  EXPECT_FALSE(two.run([&] { return acquireGpus(state, 2, -20000); }));
  EXPECT_EQ(clock.sleeps, 0);  // a second try would have followed a sleep
  EXPECT_EQ(ownerOf(state), 1u);
  one.run([&] { releaseGpus(state, 1); });
  EXPECT_TRUE(two.run([&] { return acquireGpus(state, 2, 0); }));  // free: the one try takes them
  two.run([&] { releaseGpus(state, 2); });
}

TEST_F(GpuOwnershipTest, AHeldLockGivesFalseAtTheFirstTestPastTheDeadline) {
  SteppedClock clock;
  clock.install(state);
  state.timeouts.gpuTryEveryMs = 5;
  ASSERT_TRUE(one.run([&] { return acquireGpus(state, 1, 0); }));
  EXPECT_FALSE(two.run([&] { return acquireGpus(state, 2, 20); }));
  // Tries at 0, 5, 10, 15, 20 and 25 ms; 20 is not past the deadline, 25 is.
  EXPECT_EQ(clock.sleeps, 5);
  EXPECT_EQ(clock.lastSleepMs, 5);
  EXPECT_EQ(clock.nowMicros, 25000);
  one.run([&] { releaseGpus(state, 1); });
}

TEST_F(GpuOwnershipTest, AReleaseAfter300MsIsSeenByAWaitingConnection) {
  ASSERT_TRUE(one.run([&] { return acquireGpus(state, 1, 0); }));
  const int64_t start = monotonicMicros();
  one.post([&] {
    sleepMilliseconds(300);
    releaseGpus(state, 1);
  });
  EXPECT_TRUE(two.run([&] { return acquireGpus(state, 2, 20000); }));
  EXPECT_GE(monotonicMicros() - start, 300 * 1000);
  EXPECT_EQ(ownerOf(state), 2u);
  two.run([&] { releaseGpus(state, 2); });
}

TEST_F(GpuOwnershipTest, NeverReleasedGivesFalseOnceTheTimeOutHasPassed) {
  ASSERT_TRUE(one.run([&] { return acquireGpus(state, 1, 0); }));
  const int64_t start = monotonicMicros();
  EXPECT_FALSE(two.run([&] { return acquireGpus(state, 2, 250); }));
  EXPECT_GT(monotonicMicros() - start, 250 * 1000);
  EXPECT_EQ(ownerOf(state), 1u);
  one.run([&] { releaseGpus(state, 1); });
}

TEST_F(GpuOwnershipTest, AReleaseByAnotherConnectionChangesNothing) {
  ASSERT_TRUE(one.run([&] { return acquireGpus(state, 1, 0); }));
  two.run([&] { releaseGpus(state, 2); });
  EXPECT_EQ(ownerOf(state), 1u);
  EXPECT_FALSE(two.run([&] { return acquireGpus(state, 2, 0); }));  // the lock is still held
  one.run([&] { releaseGpus(state, 1); });
  one.run([&] { releaseGpus(state, 1); });  // a second release by the former owner: nothing
  EXPECT_TRUE(two.run([&] { return acquireGpus(state, 2, 0); }));
  two.run([&] { releaseGpus(state, 2); });
}

TEST_F(GpuOwnershipTest, ConnectionNumberZeroNeverOwnsNorReleases) {
  EXPECT_FALSE(one.run([&] { return acquireGpus(state, 0, 0); }));
  one.run([&] { releaseGpus(state, 0); });  // no owner is not "owner 0": no lock to give back
  EXPECT_EQ(ownerOf(state), 0u);
  EXPECT_TRUE(two.run([&] { return acquireGpus(state, 2, 0); }));
  two.run([&] { releaseGpus(state, 2); });
}

TEST_F(GpuOwnershipTest, FreeForAnyoneWithoutAnOwnerAndForTheOwnerOnly) {
  for (uint64_t n : {0u, 1u, 2u, 99u}) EXPECT_TRUE(gpusFreeFor(state, n)) << n;
  ASSERT_TRUE(one.run([&] { return acquireGpus(state, 3, 0); }));
  EXPECT_TRUE(gpusFreeFor(state, 3));
  for (uint64_t n : {0u, 1u, 2u, 4u}) EXPECT_FALSE(gpusFreeFor(state, n)) << n;
  one.run([&] { releaseGpus(state, 3); });
  EXPECT_TRUE(gpusFreeFor(state, 4));
}

}  // namespace
}  // namespace ot
