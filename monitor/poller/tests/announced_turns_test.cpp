#include "monitor/poller/announced_turns.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

std::vector<MdnsService> rotating(int browse, int count, const MdnsService& last) {
  std::vector<MdnsService> answers;
  for (int i = 0; i < count; ++i) {
    answers.push_back({"10." + std::to_string(browse) + ".0." + std::to_string(i), 7227, "p"});
  }
  answers.push_back(last);
  return answers;
}

// A name announced in every browse behind names that rotate goes first
// from the second browse on, whatever the answer order; once placed it
// goes behind every name still waiting; and names announced once are
// forgotten first, so the names remembered stay within their bound.
TEST(AnnouncedTurns, LongestWaitingFirstAndRotatingNamesForgotten) {
  AnnouncedTurns turns;
  const MdnsService steady{"10.99.0.1", 7227, "p"};
  std::vector<MdnsService> order = turns.inTurn(rotating(0, 140, steady));
  EXPECT_EQ(order.front().host, "10.0.0.0") << "in the first browse, answer order";
  EXPECT_EQ(order.back().host, steady.host);
  for (int browse = 1; browse < 30; ++browse) {
    order = turns.inTurn(rotating(browse, 140, steady));
    ASSERT_EQ(order.size(), 141u);
    EXPECT_EQ(order.front().host, steady.host) << "browse " << browse;
    EXPECT_EQ(order[1].host, "10." + std::to_string(browse) + ".0.0");
    EXPECT_LE(turns.remembered(), kAnnouncedNamesRemembered);
  }
  turns.placed(steady);
  order = turns.inTurn(rotating(30, 2, steady));
  EXPECT_EQ(order.back().host, steady.host) << "placed, it waits behind the others";
  EXPECT_EQ(order.front().host, "10.30.0.0");
}

// A browse with more fresh names than are remembered, all answering ahead
// of the daemon: which of them are forgotten is drawn by lot, so the
// daemon is remembered in some browse and goes first in the next one. With
// 3,000 fresh names a browse the odds of being kept are 1,024 / 3,001 a
// browse: missed in 40 browses, about once in ten million runs. Forgotten
// by answer order it would never go first.
TEST(AnnouncedTurns, ADaemonBehindMoreFreshNamesThanRememberedStillGoesFirst) {
  AnnouncedTurns turns;
  const MdnsService steady{"10.99.0.1", 7227, "p"};
  int browse = 0;
  bool first = false;
  for (; browse < 40 && !first; ++browse) {
    first = turns.inTurn(rotating(browse, 3000, steady)).front().host == steady.host;
    ASSERT_LE(turns.remembered(), kAnnouncedNamesRemembered);
  }
  std::printf("behind 3,000 fresh names a browse: first in turn at browse %d\n", browse);
  EXPECT_TRUE(first);
}

}  // namespace
}  // namespace ot
