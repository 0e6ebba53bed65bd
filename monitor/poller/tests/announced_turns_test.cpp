#include "monitor/poller/announced_turns.h"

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

}  // namespace
}  // namespace ot
