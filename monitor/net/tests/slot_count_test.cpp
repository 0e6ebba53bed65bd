#include "monitor/net/slot_count.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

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

}  // namespace
}  // namespace ot
