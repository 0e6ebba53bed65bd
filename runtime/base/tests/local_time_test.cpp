/*
 * Checks that localTimeAt splits a moment in seconds into calendar fields under whatever TZ is set
 * at the call, and that localTimeNow reads the current clock.
 */
#include "runtime/base/local_time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace ot {
namespace {

struct ZoneCase {
  const char* zone;
  int64_t moment;
  LocalTime expected;
};

TEST(LocalTime, FollowsTheZoneSetNow) {
  // POSIX TZ offsets count west as positive, so '<+02>-2' is two hours ahead of UTC and '<-05>5'
  // five behind; moment 0 is a Thursday, weekday 4, so weekdays count Sunday as 0.
  const ZoneCase cases[] = {
      {"UTC0", 0, {1970, 1, 1, 4, 0, 0, 0}},
      {"<+02>-2", 0, {1970, 1, 1, 4, 2, 0, 0}},
      {"<-05>5", 0, {1969, 12, 31, 3, 19, 0, 0}},
      {"UTC0", 1781602200, {2026, 6, 16, 2, 9, 30, 0}},
  };
  for (const ZoneCase& c : cases) {
    ::setenv("TZ", c.zone, 1);
    std::optional<LocalTime> t = localTimeAt(c.moment);
    ASSERT_TRUE(t.has_value()) << c.zone;
    EXPECT_EQ(t->year, c.expected.year) << c.zone;
    EXPECT_EQ(t->month, c.expected.month) << c.zone;
    EXPECT_EQ(t->day, c.expected.day) << c.zone;
    EXPECT_EQ(t->weekday, c.expected.weekday) << c.zone;
    EXPECT_EQ(t->hour, c.expected.hour) << c.zone;
    EXPECT_EQ(t->minute, c.expected.minute) << c.zone;
    EXPECT_EQ(t->second, c.expected.second) << c.zone;
  }
  ::unsetenv("TZ");
}

TEST(LocalTime, NowIsTheCurrentMoment) {
  ::setenv("TZ", "UTC0", 1);
  time_t before = std::time(nullptr);
  std::optional<LocalTime> now = localTimeNow();
  ASSERT_TRUE(now.has_value());
  std::tm parts{};
  parts.tm_year = now->year - 1900;
  parts.tm_mon = now->month - 1;
  parts.tm_mday = now->day;
  parts.tm_hour = now->hour;
  parts.tm_min = now->minute;
  parts.tm_sec = now->second;
  // timegm reads the fields back as UTC, matching the zone set above; whole seconds let the result
  // equal either clock reading.
  time_t seen = ::timegm(&parts);
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, std::time(nullptr));
  ::unsetenv("TZ");
}

}  // namespace
}  // namespace ot
