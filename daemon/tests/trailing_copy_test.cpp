#include "daemon/trailing_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/base/clock.h"
#include "runtime/base/thread.h"

namespace ot {
namespace {

std::vector<uint8_t> unrepeatingBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Whether the copy has `bytes` copied within ten seconds.
bool copiedReaches(const TrailingCopy& copy, size_t bytes) {
  const int64_t deadline = monotonicMicros() + 10'000'000;
  while (copy.copiedBytes() < bytes) {
    if (monotonicMicros() > deadline) return false;
    sleepMilliseconds(1);
  }
  return true;
}

// The copy follows bytes written after it started, landed in steps of every
// size: under a stretch, across stretches, all the rest at once, again and
// out of order (never less than before). Each stretch is copied before the
// next lands, so the copy is made piece by piece, never ahead of what
// landed. It is exactly the source.
TEST(TrailingCopyTest, CopiesTheBytesAsTheyLand) {
  const size_t length = 3 * TrailingCopy::kStretchBytes + 12345;
  const std::vector<uint8_t> truth = unrepeatingBytes(length);
  std::vector<uint8_t> source(length, 0);
  std::unique_ptr<TrailingCopy> copy = TrailingCopy::start(source.data(), length);
  ASSERT_NE(copy, nullptr);
  size_t landed = 0;
  for (const size_t step : {size_t{1}, size_t{4095}, TrailingCopy::kStretchBytes - 7,
                            TrailingCopy::kStretchBytes, size_t{100}, 2 * TrailingCopy::kStretchBytes}) {
    const size_t end = std::min(length - 1, landed + step);
    std::copy(truth.begin() + static_cast<ptrdiff_t>(landed),
              truth.begin() + static_cast<ptrdiff_t>(end),
              source.begin() + static_cast<ptrdiff_t>(landed));
    const size_t before = copy->copiedBytes();
    copy->landed(end);
    copy->landed(end / 2);  // a smaller count changes nothing
    if (end - before >= TrailingCopy::kStretchBytes) {
      ASSERT_TRUE(copiedReaches(*copy, end)) << "a whole stretch landed at " << end;
    }
    EXPECT_LE(copy->copiedBytes(), end);
    landed = end;
  }
  source.back() = truth.back();
  copy->landed(length);
  std::optional<std::vector<uint8_t>> copied = copy->finish();
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, truth);
}

// A copy whose bytes did not all land is none, and one dropped midway
// stops: neither waits for bytes that will not come.
TEST(TrailingCopyTest, ACopyOfBytesThatDidNotAllLandIsNone) {
  const size_t length = 2 * TrailingCopy::kStretchBytes;
  const std::vector<uint8_t> source = unrepeatingBytes(length);
  std::unique_ptr<TrailingCopy> partial = TrailingCopy::start(source.data(), length);
  ASSERT_NE(partial, nullptr);
  partial->landed(length - 1);
  EXPECT_FALSE(partial->finish());

  std::unique_ptr<TrailingCopy> dropped = TrailingCopy::start(source.data(), length);
  ASSERT_NE(dropped, nullptr);
  dropped->landed(TrailingCopy::kStretchBytes + 1);
  dropped.reset();

  std::unique_ptr<TrailingCopy> empty = TrailingCopy::start(source.data(), 0);
  ASSERT_NE(empty, nullptr);
  std::optional<std::vector<uint8_t>> none = empty->finish();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace ot
