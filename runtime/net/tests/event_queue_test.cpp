#include "runtime/net/event_queue.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/base/clock.h"
#include "runtime/testing/open_descriptors.h"

namespace ot::event_queue_test {
namespace {

int64_t elapsedMs(int64_t startMicros) { return (monotonicMicros() - startMicros) / 1000; }

// An open queue and a connected socket pair to watch; nothing may stay open
// after the test.
class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptorsBefore_ = testing::openDescriptorCount();
    queue_ = makeEventQueue();
    ASSERT_TRUE(queue_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
  }
  void TearDown() override {
    closeEventQueue(*queue_);
    close(pair_[0]);
    close(pair_[1]);
    queue_.reset();
    EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore_);
  }

  EventQueueRef queue_;
  int pair_[2] = {-1, -1};
  int descriptorsBefore_ = 0;
};

TEST_F(EventQueueTest, NothingWatchedWaitsOnlyForWakes) {
  const int64_t start = monotonicMicros();
  EXPECT_FALSE(waitEvents(*queue_, 50));
  EXPECT_GE(elapsedMs(start), 50);
}

TEST_F(EventQueueTest, AWakeBeforeTheWaitReturnsAtOnce) {
  wakeEventQueue(*queue_);
  const int64_t start = monotonicMicros();
  EXPECT_TRUE(waitEvents(*queue_, 10000));
  EXPECT_LT(elapsedMs(start), 1000);
}

// The owner is awake: the wake is kept for its next wait, with nothing
// written to the wake handle (a write would cost the waker a system call and
// the owner a poll and a read).
TEST_F(EventQueueTest, AWakeWhileTheOwnerIsAwakeWritesNothingAndEndsItsNextWait) {
  wakeEventQueue(*queue_);
  wakeEventQueue(*queue_);
  pollfd handle{queue_->wakeHandle(), POLLIN, 0};
  EXPECT_EQ(poll(&handle, 1, 0), 0) << "a wake was written for an owner that is awake";
  const int64_t start = monotonicMicros();
  EXPECT_TRUE(waitEvents(*queue_, 10000));
  EXPECT_LT(elapsedMs(start), 1000);
  EXPECT_FALSE(waitEvents(*queue_, 0)) << "the kept wake ends one wait only";
}

TEST_F(EventQueueTest, OneWaitDrainsEveryWake) {
  for (int i = 0; i < 3; ++i) wakeEventQueue(*queue_);
  EXPECT_TRUE(waitEvents(*queue_, 1000));
  EXPECT_FALSE(waitEvents(*queue_, 30)) << "the second wait sleeps to its time-out";
}

TEST_F(EventQueueTest, AWakeFromAnotherThreadEndsAWaitWithoutLimit) {
  // Timed from before the waker starts, so its 30 ms sleep lies wholly after
  // the start however the threads are scheduled.
  const int64_t start = monotonicMicros();
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    wakeEventQueue(*queue_);
  });
  EXPECT_TRUE(waitEvents(*queue_, -1));
  EXPECT_GE(elapsedMs(start), 25);
  waker.join();
}

TEST_F(EventQueueTest, WatchedSocketWakesItUntilItsDataIsRead) {
  ASSERT_TRUE(watchSocket(*queue_, pair_[0]));
  EXPECT_FALSE(waitEvents(*queue_, 0));
  const char byte = 1;
  ASSERT_EQ(send(pair_[1], &byte, 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(waitEvents(*queue_, 1000));
  EXPECT_TRUE(waitEvents(*queue_, 0)) << "the queue must not consume the socket's data";
  char got;
  ASSERT_EQ(recv(pair_[0], &got, 1, 0), 1);
  EXPECT_FALSE(waitEvents(*queue_, 0));
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_TRUE(waitEvents(*queue_, 1000)) << "a hang-up wakes it";
}

// Only a wait that polled can say a watched handle was quiet.
TEST_F(EventQueueTest, AWaitTellsWhetherAWatchedHandleMayBeReady) {
  ASSERT_TRUE(watchSocket(*queue_, pair_[0]));
  EXPECT_TRUE(handleMayBeReady(*queue_, pair_[0])) << "before any wait nothing is known";
  EXPECT_FALSE(waitEvents(*queue_, 0));
  EXPECT_FALSE(handleMayBeReady(*queue_, pair_[0]));
  EXPECT_TRUE(handleMayBeReady(*queue_, pair_[1])) << "a handle the queue does not watch";
  wakeEventQueue(*queue_);
  EXPECT_TRUE(waitEvents(*queue_, 0));  // the kept wake: no poll
  EXPECT_TRUE(handleMayBeReady(*queue_, pair_[0]));
  const char byte = 1;
  ASSERT_EQ(send(pair_[1], &byte, 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(waitEvents(*queue_, 1000));
  EXPECT_TRUE(handleMayBeReady(*queue_, pair_[0]));
  char got;
  ASSERT_EQ(recv(pair_[0], &got, 1, 0), 1);
  EXPECT_FALSE(waitEvents(*queue_, 0));
  EXPECT_FALSE(handleMayBeReady(*queue_, pair_[0]));
}

TEST_F(EventQueueTest, InvalidWatchedHandleMakesEveryWaitReturnAtOnce) {
  int gone[2];
  ASSERT_EQ(pipe2(gone, O_CLOEXEC), 0);
  close(gone[0]);
  close(gone[1]);
  ASSERT_TRUE(watchSocket(*queue_, gone[0]));
  for (int i = 0; i < 2; ++i) {
    const int64_t start = monotonicMicros();
    EXPECT_TRUE(waitEvents(*queue_, 5000));
    EXPECT_LT(elapsedMs(start), 1000);
  }
}

TEST_F(EventQueueTest, NegativeHandleIsNotWatched) {
  EXPECT_FALSE(watchSocket(*queue_, -1));
  EXPECT_FALSE(waitEvents(*queue_, 0)) << "nothing was added that could be ready";
}

TEST_F(EventQueueTest, ClosedQueueAnswersAtOnceAndIgnoresWakes) {
  const int handle = queue_->wakeHandle();
  EXPECT_EQ(queue_->describe(), "<EventQueue>(0, " + std::to_string(handle) + ", 1)");
  closeEventQueue(*queue_);
  EXPECT_EQ(queue_->describe(), "<EventQueue>(0, " + std::to_string(handle) + ", 0)");
  EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the wake handle is closed";
  // The closed handle's number now names another file: neither a wake nor
  // a second close may touch it.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  int moved[2];  // both ends above the handle's number, which stays free
  for (int i = 0; i < 2; ++i) {
    moved[i] = fcntl(ends[i], F_DUPFD_CLOEXEC, handle + 1);
    close(ends[i]);
  }
  ASSERT_EQ(dup3(moved[1], handle, O_CLOEXEC), handle);
  close(moved[1]);
  wakeEventQueue(*queue_);
  closeEventQueue(*queue_);  // a second close changes nothing
  EXPECT_NE(fcntl(handle, F_GETFD), -1) << "a second close closed a reused handle";
  close(handle);
  char byte;
  EXPECT_EQ(read(moved[0], &byte, 1), 0) << "a closed queue wrote to a reused handle";
  close(moved[0]);
  EXPECT_FALSE(watchSocket(*queue_, pair_[0]));
  // A closed queue answers at once, without a time limit: the quickest of
  // three within 100 ms, so a busy machine's stall is not taken for a wait.
  int64_t quickest = INT64_MAX;
  for (int i = 0; i < 3; ++i) {
    const int64_t start = monotonicMicros();
    EXPECT_FALSE(waitEvents(*queue_, -1));
    quickest = std::min(quickest, elapsedMs(start));
  }
  EXPECT_LT(quickest, 100);
  EXPECT_FALSE(queue_->isOpen());
}

TEST_F(EventQueueTest, WakeHandleIsCloseOnExecAndNonBlocking) {
  const int handle = queue_->wakeHandle();
  EXPECT_TRUE(fcntl(handle, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(handle, F_GETFL) & O_NONBLOCK);
}

TEST(EventQueueLifetime, ReleasingAnOpenQueueClosesItsWakeHandle) {
  const int before = testing::openDescriptorCount();
  EXPECT_EQ(EventQueue().describe(), "<EventQueue>(0, -1, 0)");
  {
    EventQueueRef queue = makeEventQueue();
    ASSERT_TRUE(queue);
    EXPECT_EQ(testing::openDescriptorCount(), before + 1);
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

// Four threads take turns to wake the owner, each wake only after the owner
// took the one before: every wait must end by its wake, none may be lost,
// and nothing may be left once the last one was taken (ThreadSanitizer
// checks the handle's sharing).
TEST(EventQueueConcurrency, EveryWakeFromAnyThreadEndsOneWait) {
  EventQueueRef queue = makeEventQueue();
  ASSERT_TRUE(queue);
  constexpr int kWakers = 4;
  constexpr int kRounds = 200;
  std::atomic<int> taken{0};
  std::vector<std::thread> wakers;
  for (int w = 0; w < kWakers; ++w) {
    wakers.emplace_back([&, w] {
      for (int round = w; round < kRounds; round += kWakers) {
        while (taken.load() < round) std::this_thread::yield();
        wakeEventQueue(*queue);
      }
    });
  }
  int ended = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (waitEvents(*queue, 5000)) ++ended;
    taken.store(round + 1);
  }
  for (std::thread& t : wakers) t.join();
  EXPECT_EQ(ended, kRounds);
  EXPECT_FALSE(waitEvents(*queue, 0)) << "a wake was counted twice or left behind";
  closeEventQueue(*queue);
}

}  // namespace
}  // namespace ot::event_queue_test
