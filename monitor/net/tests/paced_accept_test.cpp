#include "monitor/net/paced_accept.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "runtime/base/clock.h"

namespace ot {
namespace {

int64_t millisFor(const std::function<void()>& step) {
  const int64_t start = monotonicMicros();
  step();
  return (monotonicMicros() - start) / 1000;
}

// A time-out answers at once; only a failed accept pauses, so a loop around
// a closed listener sleeps instead of spinning.
TEST(PacedAccept, PausesAfterAFailureOnly) {
  SocketRef listener = listenSocket(0);
  ASSERT_TRUE(listener);
  SocketRef accepted;
  // The quickest of three, so a busy machine's stall is not taken for a pause.
  int64_t quickestMs = INT64_MAX;
  for (int i = 0; i < 3; ++i) {
    quickestMs = std::min(quickestMs, millisFor([&] { accepted = acceptPaced(*listener, 0); }));
    EXPECT_EQ(accepted, nullptr);
  }
  EXPECT_LT(quickestMs, kFailedAcceptPauseMs);

  SocketRef client = connectSocket("127.0.0.1", socketLocalPort(*listener).value_or(0), 1000);
  ASSERT_TRUE(client);
  accepted = acceptPaced(*listener, 1000);
  EXPECT_NE(accepted, nullptr);

  closeSocket(*listener);
  EXPECT_GE(millisFor([&] { accepted = acceptPaced(*listener, -1); }), kFailedAcceptPauseMs);
  EXPECT_EQ(accepted, nullptr);
}

}  // namespace
}  // namespace ot
