#include "daemon/link/trailing_pass.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/base/clock.h"
#include "runtime/base/content_hash.h"
#include "runtime/base/thread.h"

namespace ot {
namespace {

std::vector<uint8_t> unrepeatingBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Whether the pass has gone over `bytes` within ten seconds.
bool passedReaches(const TrailingPass& pass, size_t bytes) {
  const int64_t deadline = monotonicMicros() + 10'000'000;
  while (pass.passedBytes() < bytes) {
    if (monotonicMicros() > deadline) return false;
    sleepMilliseconds(1);
  }
  return true;
}

// The pass follows bytes written after it started, landed in steps of every
// size: under a stretch, across stretches, all the rest at once, again and
// out of order (never less than before). Each stretch is passed over before
// the next lands, so the pass goes piece by piece, never ahead of what
// landed. Its hash is the bytes' and its copy, when asked for, exactly them.
TEST(TrailingPassTest, HashesAndCopiesTheBytesAsTheyLand) {
  const size_t length = 3 * TrailingPass::kStretchBytes + 12345;
  const std::vector<uint8_t> truth = unrepeatingBytes(length);
  for (const bool copies : {true, false}) {
    SCOPED_TRACE(copies ? "copying" : "hashing only");
    std::vector<uint8_t> source(length, 0);
    std::unique_ptr<TrailingPass> pass = TrailingPass::start(source.data(), length, copies);
    ASSERT_NE(pass, nullptr);
    size_t landed = 0;
    for (const size_t step : {size_t{1}, size_t{4095}, TrailingPass::kStretchBytes - 7,
                              TrailingPass::kStretchBytes, size_t{100},
                              2 * TrailingPass::kStretchBytes}) {
      const size_t end = std::min(length - 1, landed + step);
      std::copy(truth.begin() + static_cast<ptrdiff_t>(landed),
                truth.begin() + static_cast<ptrdiff_t>(end),
                source.begin() + static_cast<ptrdiff_t>(landed));
      const size_t before = pass->passedBytes();
      pass->landed(end);
      pass->landed(end / 2);  // a smaller count changes nothing
      if (end - before >= TrailingPass::kStretchBytes) {
        ASSERT_TRUE(passedReaches(*pass, end)) << "a whole stretch landed at " << end;
      }
      EXPECT_LE(pass->passedBytes(), end);
      landed = end;
    }
    source.back() = truth.back();
    pass->landed(length);
    std::optional<TrailingPass::Result> result = pass->finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hash, contentHash(truth.data(), truth.size()));
    if (copies) {
      EXPECT_EQ(result->copy, truth);
    } else {
      EXPECT_TRUE(result->copy.empty());
    }
  }
}

// A pass whose bytes did not all land is none, and one dropped midway
// stops: neither waits for bytes that will not come. A pass over no bytes
// gives the hash of none.
TEST(TrailingPassTest, APassOverBytesThatDidNotAllLandIsNone) {
  const size_t length = 2 * TrailingPass::kStretchBytes;
  const std::vector<uint8_t> source = unrepeatingBytes(length);
  std::unique_ptr<TrailingPass> partial = TrailingPass::start(source.data(), length, true);
  ASSERT_NE(partial, nullptr);
  partial->landed(length - 1);
  EXPECT_FALSE(partial->finish());

  std::unique_ptr<TrailingPass> dropped = TrailingPass::start(source.data(), length, true);
  ASSERT_NE(dropped, nullptr);
  dropped->landed(TrailingPass::kStretchBytes + 1);
  dropped.reset();

  std::unique_ptr<TrailingPass> empty = TrailingPass::start(source.data(), 0, true);
  ASSERT_NE(empty, nullptr);
  std::optional<TrailingPass::Result> none = empty->finish();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->hash, contentHash(nullptr, 0));
  EXPECT_TRUE(none->copy.empty());
}

}  // namespace
}  // namespace ot
