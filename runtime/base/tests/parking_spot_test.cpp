#include "runtime/base/parking_spot.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "runtime/base/clock.h"
#include "runtime/base/thread.h"

namespace ot {
namespace {

TEST(ParkingSpot, AWakeGoesToTheKernelOnlyForAnAnnouncedSleeper) {
  ParkingSpot spot;
  for (int i = 0; i < 3; ++i) spot.wake();
  EXPECT_EQ(spot.kernelWakes(), 0u) << "nobody sleeps, so no wake needs the kernel";

  const uint32_t ticket = spot.announce();
  spot.wake();
  EXPECT_EQ(spot.kernelWakes(), 1u);
  const int64_t start = monotonicMicros();
  spot.park(ticket);  // the wake came between the announcement and the park
  EXPECT_LT(monotonicMicros() - start, 1000000) << "a park after its wake must not sleep";
  spot.wake();
  EXPECT_EQ(spot.kernelWakes(), 1u) << "the wake took the announcement with it";
}

// One side of a hand-off: a flag under a lock and the spot its taker sleeps
// on, used the way the daemon's queues use it.
struct HandOff {
  Mutex lock;
  bool full = false;  // guarded by lock
  ParkingSpot spot;

  void give() {
    {
      std::lock_guard<Mutex> hold(lock);
      full = true;
    }
    spot.wake();
  }
  // False when told to give up (the test's rescue).
  bool take(const std::atomic<bool>& giveUp) {
    std::unique_lock<Mutex> hold(lock);
    while (!full) {
      if (giveUp.load()) return false;
      const uint32_t ticket = spot.announce();
      hold.unlock();
      spot.park(ticket);
      hold.lock();
    }
    full = false;
    return true;
  }
};

// Two threads hand a token back and forth, each taking it the moment the
// other gives it, so a give lands as often as not while the taker is between
// its announcement and its park: a lost wake leaves both asleep, which the
// time limit turns into a failure instead of a hang.
TEST(ParkingSpotConcurrency, NoWakeIsLostWhileTheSleeperParks) {
  constexpr int kRounds = 3000;
  HandOff there;
  HandOff back;
  std::atomic<bool> giveUp{false};
  auto play = [&](HandOff& first, HandOff& then, bool starts) {
    for (int round = 0; round < kRounds; ++round) {
      if (starts) first.give();
      if (!(starts ? then : first).take(giveUp)) return round;
      if (!starts) then.give();
    }
    return kRounds;
  };
  auto opener = std::async(std::launch::async, play, std::ref(there), std::ref(back), true);
  auto answerer = std::async(std::launch::async, play, std::ref(there), std::ref(back), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const bool inTime = opener.wait_until(deadline) == std::future_status::ready &&
                      answerer.wait_until(deadline) == std::future_status::ready;
  if (!inTime) {
    // Free a player asleep on a lost wake, so the test ends and says so.
    giveUp.store(true);
    while (opener.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready ||
           answerer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      there.spot.wake();
      back.spot.wake();
    }
  }
  EXPECT_TRUE(inTime) << "a wake was lost";
  EXPECT_EQ(opener.get(), kRounds);
  EXPECT_EQ(answerer.get(), kRounds);
}

}  // namespace
}  // namespace ot
