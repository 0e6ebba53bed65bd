#include "par/cpu_lanes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ot {
namespace {

// The pool is sized once per process: every case here sees 4 lanes.
[[maybe_unused]] const bool kThreadsSet = (setenv("OT_PAR_THREADS", "4", 1), true);

struct ThreadsCase {
  const char* value;
  int32_t lanes;  // 0: the processor count
  friend std::ostream& operator<<(std::ostream& out, const ThreadsCase& c) { return out << '"' << c.value << '"'; }
};

class LaneCountTable : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(LaneCountTable, DigitsAboveZeroElseProcessors) {
  const int32_t processors = 12;
  int32_t expected = GetParam().lanes == 0 ? processors : GetParam().lanes;
  EXPECT_EQ(laneCountFrom(GetParam().value, processors), expected) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Values, LaneCountTable,
                         ::testing::Values(ThreadsCase{"6", 6}, ThreadsCase{"0", 0},
                                           ThreadsCase{"", 0}, ThreadsCase{"6x", 0},
                                           ThreadsCase{"-3", 0}, ThreadsCase{" 6", 0},
                                           ThreadsCase{"007", 7}, ThreadsCase{"1024", 1024},
                                           ThreadsCase{"1025", kMaxLanes},
                                           ThreadsCase{"99999999999999999999999", kMaxLanes}));

TEST(LaneCount, NoProcessorsReadsAsOne) { EXPECT_EQ(laneCountFrom("", 0), 1); }

TEST(LaneCount, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  int32_t restricted = processorCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(restricted, 1);
  EXPECT_EQ(processorCount(), CPU_COUNT(&saved));
}

TEST(LanePool, SizedByTheEnvironmentAndMadeOnce) {
  const std::vector<ParCpuLane*>& pool = lanePool();
  ASSERT_EQ(pool.size(), 4u);
  EXPECT_EQ(&lanePool(), &pool);
  EXPECT_EQ(pool[0]->describe(), "<ParCpuLane>(-1, 0, 0, 0, 0, 0, 0)");
}

// Counts the lanes' runs per lane and per range.
class CountingTask final : public LaneTask {
 public:
  void runLane(ParCpuLane& lane) noexcept override {
    runs[static_cast<size_t>(lane.jobIndex)].fetch_add(1);
    items.fetch_add(lane.hi - lane.lo);
  }
  std::atomic<int> runs[4] = {};
  std::atomic<int64_t> items{0};
};

TEST(LaneClaims, AllOrNothing) {
  ASSERT_TRUE(claimLanes(2));
  EXPECT_EQ(busyLanes(), 2);
  EXPECT_FALSE(claimLanes(3));  // lane 0 is taken: nothing more is claimed
  EXPECT_FALSE(lanePool()[2]->busy.load());
  EXPECT_EQ(busyLanes(), 2);
  EXPECT_FALSE(claimLanes(5));  // more than the pool
  releaseLanes(2);
  EXPECT_EQ(busyLanes(), 0);
  ASSERT_TRUE(claimLanes(4));
  releaseLanes(4);
  EXPECT_TRUE(claimLanes(0));
}

TEST(LaneClaims, LanesRunWhatTheyAreGiven) {
  CountingTask task;
  const std::vector<ParCpuLane*>& pool = lanePool();
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(claimLanes(4));
    for (int32_t i = 0; i < 4; ++i) giveLaneWork(*pool[i], task, i, 0, i + 1);
    for (int32_t i = 0; i < 4; ++i) waitLaneFinished(*pool[i]);
    releaseLanes(4);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(task.runs[i].load(), 200);
  EXPECT_EQ(task.items.load(), 200 * (1 + 2 + 3 + 4));
}

// Lanes that sat idle long enough to sleep still take every hand-over (a
// lost wake would hang here), alternating with ones that are still polling.
TEST(LaneClaims, SleepingLanesWakeForWork) {
  CountingTask task;
  const std::vector<ParCpuLane*>& pool = lanePool();
  for (int round = 0; round < 60; ++round) {
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(claimLanes(4));
    for (int32_t i = 0; i < 4; ++i) giveLaneWork(*pool[i], task, i, 0, 1);
    for (int32_t i = 0; i < 4; ++i) waitLaneFinished(*pool[i]);
    releaseLanes(4);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(task.runs[i].load(), 60);
}

// A task taken back before its lane started never runs; one that was not
// taken back runs exactly once.
TEST(LaneClaims, RevokedTasksNeverRunOthersRunOnce) {
  CountingTask task;
  ParCpuLane& lane = *lanePool()[0];
  int revoked = 0;
  const int gives = 20000;
  ASSERT_TRUE(claimLanes(1));
  for (int round = 0; round < gives; ++round) {
    giveLaneWork(lane, task, 0, 0, 1);
    if (revokeLaneWork(lane)) {
      ++revoked;
    } else {
      waitLaneFinished(lane);
    }
    ASSERT_TRUE(laneFinished(lane));
  }
  releaseLanes(1);
  EXPECT_EQ(task.runs[0].load() + revoked, gives);
  EXPECT_EQ(task.items.load(), gives - revoked);
}

// Givers on several threads race for the lanes: a lane never has two givers,
// so every claimed run is counted exactly once.
TEST(LaneClaims, RacingGiversNeverShareALane) {
  CountingTask task;
  std::atomic<int> won{0};
  std::vector<std::thread> givers;
  for (int g = 0; g < 4; ++g) {
    givers.emplace_back([&, g] {
      const std::vector<ParCpuLane*>& pool = lanePool();
      int32_t count = 1 + g % 4;
      for (int round = 0; round < 300; ++round) {
        if (!claimLanes(count)) {
          std::this_thread::yield();
          continue;
        }
        for (int32_t i = 0; i < count; ++i) giveLaneWork(*pool[i], task, i, 0, 1);
        for (int32_t i = 0; i < count; ++i) waitLaneFinished(*pool[i]);
        releaseLanes(count);
        won.fetch_add(count);
      }
    });
  }
  for (std::thread& giver : givers) giver.join();
  int total = 0;
  for (auto& runs : task.runs) total += runs.load();
  EXPECT_GT(won.load(), 0);
  EXPECT_EQ(total, won.load());
  EXPECT_EQ(task.items.load(), won.load());
  EXPECT_EQ(busyLanes(), 0);
}

}  // namespace
}  // namespace ot
