// The heartbeat's and the link test's figures from clock readings: an echoed
// SENT gives a round trip only in (0, 60 s] and never overflows; the link
// test's round trip is at least 1 and its rate never divides by zero; the
// learned tile floor.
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

TEST(LearnedTileFloor, IsTwentyRoundTripsOfUploadInWholeKibiItems) {
  struct Case {
    int64_t rate, roundTrip, bytesPerItem, floor;
  };
  for (const Case& c : {
           Case{1000, 500, 8, 1'250'304},   // 1,250,000 rounded up to a multiple of 1024
           Case{1000, 500, 12, 833'536},    // element sizes 4 and 8
           Case{1, 1, 32, 0},               // a quotient of 0 stays 0
           Case{1, 1, 20, 1024},            // 1 rounds up to 1024
           Case{1024, 1, 20, 1024},         // exactly 1024 stays
           Case{0, 500, 8, 0},              // no measured rate
           Case{1000, 0, 8, 0},             // no round trip
           Case{1000, 500, 0, 0},           // nothing sliced
           Case{-1000, 500, 8, 0},
           Case{kMax, kMax, 1, kMax & ~int64_t{1023}},  // saturated, not wrapped
       }) {
    EXPECT_EQ(learnedTileFloor(c.rate, c.roundTrip, c.bytesPerItem), c.floor)
        << c.rate << " x " << c.roundTrip << " / " << c.bytesPerItem;
  }
}

}  // namespace
}  // namespace ot
