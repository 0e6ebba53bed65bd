#include "monitor/net/slot_count.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "runtime/testing/eventually.h"

namespace ot {
namespace {

// The owner of a count waits for the last place to be left and then frees
// it, as the node poller does on its way out; the thread that left last
// must be done with the count by then (the race detector sees it if not).
TEST(SlotCountTest, TheCountMayGoAsSoonAsTheLastPlaceIsLeft) {
  for (int round = 0; round < 200; ++round) {
    auto count = std::make_unique<SlotCount>();
    ASSERT_TRUE(count->tryEnter(1));
    std::thread leaver([&count] { count->leave(); });
    count->waitAllLeft();
    EXPECT_EQ(count->taken(), 0);
    count.reset();
    leaver.join();
  }
}

// An enter on a full count is seen waiting until it takes the place left,
// or until its stop; either way it is no longer counted as waiting.
TEST(SlotCountTest, AnEnterOnAFullCountIsSeenWaitingUntilItEnds) {
  for (const bool stopped : {false, true}) {
    SlotCount count;
    ASSERT_TRUE(count.tryEnter(1));
    std::stop_source stop;
    bool entered = false;
    std::thread enterer([&] { entered = count.enter(1, stop.get_token()); });
    ASSERT_TRUE(testing::eventually([&] { return count.waiting() == 1; }));
    EXPECT_EQ(count.taken(), 1);
    if (stopped) {
      stop.request_stop();
    } else {
      count.leave();
    }
    enterer.join();
    EXPECT_EQ(entered, !stopped);
    EXPECT_EQ(count.waiting(), 0);
    EXPECT_EQ(count.taken(), 1);  // the place left taken again, or still the first one's
  }
}

}  // namespace
}  // namespace ot
