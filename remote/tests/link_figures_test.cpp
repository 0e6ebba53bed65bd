// The heartbeat's and the link test's figures from clock readings: an echoed
// SENT gives a round trip only in (0, 60 s] and never overflows; the link
// test's round trip is at least 1 and its rate never divides by zero.
#include "remote/link_figures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ot {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(EchoedRoundTrip, IsNowLessSentOnlyWhenThatIsARoundTrip) {
  struct Case {
    int64_t now;
    uint64_t sent;
    std::optional<int64_t> roundTrip;
  };
  const int64_t now = 5'000'000'000;
  for (const Case& c : {
           Case{now, now - 5, 5},
           Case{now, now - 1, 1},
           Case{now, now, std::nullopt},                        // no time passed
           Case{now, now + 1, std::nullopt},                    // sent in the future
           Case{now, now - 60'000'000, 60'000'000},             // a whole minute
           Case{now, now - 60'000'001, std::nullopt},           // longer
           Case{now, 0, std::nullopt},                          // SENT absent: read as 0
           Case{40'000'000, 0, 40'000'000},                     // 0 may still be a round trip
           Case{now, uint64_t{1} << 63, std::nullopt},          // past the signed range
           Case{now, ~uint64_t{0}, std::nullopt},               // all ones
           Case{kMin, uint64_t(kMax), std::nullopt},            // the difference overflows
           Case{kMax, 0, std::nullopt},
           Case{-10, uint64_t{0}, std::nullopt},
       }) {
    EXPECT_EQ(echoedRoundTrip(c.now, c.sent), c.roundTrip) << c.now << " - " << c.sent;
  }
}

TEST(LinkTest, RoundTripIsAtLeastOneAndTheRateNeverDividesByZero) {
  EXPECT_EQ(measuredRoundTrip(100, 100), 1);
  EXPECT_EQ(measuredRoundTrip(100, 90), 1) << "a clock that went back";
  EXPECT_EQ(measuredRoundTrip(100, 350), 250);
  EXPECT_EQ(measuredRoundTrip(kMin, kMax), kMax) << "saturated, not wrapped";

  // 1 MiB sent at 1000 us and answered at 2048 us, less a 24 us round trip:
  // 1048576 bytes in 1024 us.
  EXPECT_EQ(measuredUploadRate(1 << 20, 1000, 2048, 24), 1024);
  EXPECT_EQ(measuredUploadRate(1 << 20, 1000, 1010, 24), 1 << 20) << "back within the round trip";
  EXPECT_EQ(measuredUploadRate(1 << 20, 1000, 1000, 1), 1 << 20) << "a stopped clock";
  EXPECT_EQ(measuredUploadRate(1 << 20, kMax, kMin, kMax), 1 << 20) << "no overflow";
  EXPECT_EQ(measuredUploadRate(1 << 20, kMin, kMax, kMin), 0);
}

}  // namespace
}  // namespace ot
