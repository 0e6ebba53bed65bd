/*
 * Tests secureRandom by filling a 1 MiB buffer and checking that all 256 byte values appear in
 * roughly equal numbers. It also checks that two 32-byte draws differ and that a zero-length
 * request succeeds.
 */
#include "runtime/base/secure_random.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

TEST(SecureRandom, FillsLargeBuffersWithEveryByteValue) {
  std::vector<uint8_t> bytes(1 << 20, 0);
  ASSERT_TRUE(secureRandom(bytes.data(), bytes.size()));
  std::array<size_t, 256> counts{};
  // 1048576 bytes spread over 256 values gives an expected count of 4096 per value.
  for (uint8_t b : bytes) ++counts[b];
  // About 4096 of each value; a stuck or partly filled buffer fails this.
  for (size_t value = 0; value < 256; ++value) {
    EXPECT_GT(counts[value], 3500u) << value;
    EXPECT_LT(counts[value], 4700u) << value;
  }
}

TEST(SecureRandom, TwoNoncesDiffer) {
  std::array<uint8_t, 32> first{}, second{};
  ASSERT_TRUE(secureRandom(first.data(), first.size()));
  ASSERT_TRUE(secureRandom(second.data(), second.size()));
  EXPECT_NE(first, second);
}

// A null pointer with length 0 must still report success.
TEST(SecureRandom, NothingToFillSucceeds) { EXPECT_TRUE(secureRandom(nullptr, 0)); }

}  // namespace
}  // namespace ot
