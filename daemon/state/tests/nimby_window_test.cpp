#include "daemon/state/nimby_window.h"

#include <gtest/gtest.h>

#include <optional>

#include "daemon/state/daemon_state.h"

namespace ot {
namespace {

constexpr int32_t at(int32_t hours, int32_t minutes) { return hours * 60 + minutes; }

struct NimbyCase {
  NimbyWindow window;
  int32_t hour;
  int32_t minute;
  bool inside;
};

// Read through the state's clock, as the daemon reads it: the clock gives the
// local time, seconds set so that only whole minutes count.
bool insideAt(const NimbyWindow& window, int32_t hour, int32_t minute) {
  DaemonState state;
  state.nimby = window;
  state.clock.localTimeNow = [=]() -> std::optional<LocalTime> {
    return LocalTime{2026, 3, 14, 6, hour, minute, 59};
  };
  return inNimbyWindow(state);
}

TEST(NimbyWindowTest, HoldsFromItsStartUpToItsEnd) {
  const NimbyWindow night{true, at(22, 0), at(6, 0)};
  const NimbyWindow day{true, at(8, 0), at(17, 0)};
  const NimbyWindow empty{true, at(8, 0), at(8, 0)};
  const NimbyWindow unset{false, at(0, 0), at(23, 59)};
  const NimbyCase cases[] = {
      {night, 22, 0, true},  {night, 23, 59, true}, {night, 0, 0, true},
      {night, 5, 59, true},  {night, 6, 0, false},  {night, 21, 59, false},
      {night, 12, 0, false}, {day, 8, 0, true},     {day, 16, 59, true},
      {day, 17, 0, false},   {day, 7, 59, false},   {empty, 8, 0, false},
      {empty, 7, 59, false}, {empty, 0, 0, false},  {unset, 12, 0, false},
      {unset, 0, 0, false},
  };
  for (const NimbyCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window.nimbyStart << "-" << c.window.nimbyEnd << " at "
                                    << c.hour << ":" << c.minute);
    EXPECT_EQ(insideAt(c.window, c.hour, c.minute), c.inside);
    EXPECT_EQ(nimbyWindowHolds(c.window, at(c.hour, c.minute)), c.inside);
  }
}

TEST(NimbyWindowTest, AStartEqualToItsEndNeverHoldsAtAnyMinute) {
  for (int32_t minute = 0; minute < 24 * 60; ++minute) {
    ASSERT_FALSE(nimbyWindowHolds({true, 600, 600}, minute)) << minute;
  }
}

TEST(NimbyWindowTest, ALocalTimeThatCannotBeReadIsOutside) {
  DaemonState state;
  state.nimby = {true, at(0, 0), at(23, 59)};
  state.clock.localTimeNow = []() -> std::optional<LocalTime> { return std::nullopt; };
  EXPECT_FALSE(inNimbyWindow(state));
}

TEST(NimbyWindowTest, TheDefaultClockReadsThisMachinesLocalTime) {
  // The test runs at an unknown time: build the windows around the minute
  // the machine gives now.
  std::optional<LocalTime> now = localTimeNow();
  ASSERT_TRUE(now.has_value());
  int32_t minute = now->hour * 60 + now->minute;
  DaemonState state;
  state.nimby = {true, minute, (minute + 2) % (24 * 60)};  // this minute and the next
  EXPECT_TRUE(inNimbyWindow(state));
  state.nimby = {true, (minute + 2) % (24 * 60), (minute + 3) % (24 * 60)};  // two minutes on
  EXPECT_FALSE(inNimbyWindow(state));
}

}  // namespace
}  // namespace ot
