#include "monitor/poller/announced_turns.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/state/monitor_state.h"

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

// The node keys a test watches.
struct Watched {
  std::set<std::string> keys;
  bool operator()(const MdnsService& service) const { return keys.count(nodeKey(service.host, service.port)) > 0; }
};

// A name announced in every browse behind names that rotate goes first
// from the second browse on, whatever the answer order; once placed and
// watched it takes no place and goes first; once no longer watched (taken
// off for a later name, or after a silence) it waits from then: behind a
// name that waited longer, ahead of that browse's fresh names, and first
// again from the next browse. Names announced once are forgotten first, so
// the names remembered stay within their bound.
TEST(AnnouncedTurns, LongestWaitingFirstAndRotatingNamesForgotten) {
  AnnouncedTurns turns;
  Watched watched;
  const MdnsService steady{"10.99.0.1", 7227, "p"};
  std::vector<MdnsService> order = turns.inTurn(rotating(0, 140, steady), watched);
  EXPECT_EQ(order.front().host, "10.0.0.0") << "in the first browse, answer order";
  EXPECT_EQ(order.back().host, steady.host);
  for (int browse = 1; browse < 30; ++browse) {
    order = turns.inTurn(rotating(browse, 140, steady), watched);
    ASSERT_EQ(order.size(), 141u);
    EXPECT_EQ(order.front().host, steady.host) << "browse " << browse;
    EXPECT_EQ(order[1].host, "10." + std::to_string(browse) + ".0.0");
    EXPECT_LE(turns.remembered(), kAnnouncedNamesRemembered);
  }
  turns.placed(steady);
  watched.keys.insert(nodeKey(steady.host, steady.port));
  order = turns.inTurn(rotating(30, 2, steady), watched);
  EXPECT_EQ(order.front().host, steady.host) << "watched, it takes no place";
  turns.placed(steady);

  // Taken off while announced: behind the name announced in every browse
  // since browse 31 that never got a place, ahead of the fresh names.
  const MdnsService waiting{"10.98.0.1", 7227, "p"};
  for (int browse = 31; browse < 40; ++browse) {
    std::vector<MdnsService> answers = rotating(browse, 140, steady);
    answers.insert(answers.begin() + 70, waiting);
    order = turns.inTurn(answers, watched);
    ASSERT_EQ(order.front().host, steady.host) << "browse " << browse;
    turns.placed(steady);
  }
  watched.keys.clear();
  for (int browse = 40; browse < 43; ++browse) {
    std::vector<MdnsService> answers = rotating(browse, 140, steady);
    answers.insert(answers.begin() + 70, waiting);
    order = turns.inTurn(answers, watched);
    ASSERT_EQ(order.size(), 142u);
    EXPECT_EQ(order[0].host, waiting.host) << "browse " << browse;
    EXPECT_EQ(order[1].host, steady.host) << "browse " << browse << ": the daemon taken off is not next";
    EXPECT_EQ(order[2].host, "10." + std::to_string(browse) + ".0.0");
  }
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
    first = turns.inTurn(rotating(browse, 3000, steady), Watched{}).front().host == steady.host;
    ASSERT_LE(turns.remembered(), kAnnouncedNamesRemembered);
  }
  std::printf("behind 3,000 fresh names a browse: first in turn at browse %d\n", browse);
  EXPECT_TRUE(first);
}

}  // namespace
}  // namespace ot
