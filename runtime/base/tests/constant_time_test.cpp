/*
 * Checks constantTimeEquals, through same, on equal strings, on two empty ones and on lengths that
 * differ by one either way.
 */
#include "runtime/base/constant_time.h"

#include <string>

#include <gtest/gtest.h>

namespace ot {
namespace {

bool same(const std::string& a, const std::string& b) {
  return constantTimeEquals(a.data(), a.size(), b.data(), b.size());
}

TEST(ConstantTimeEquals, AnswersByLengthAndEveryByte) {
  const std::string token(32, 'k');
  EXPECT_TRUE(same(token, token));
  EXPECT_TRUE(same("", ""));
  EXPECT_FALSE(same(token, token.substr(0, 31)));
  EXPECT_FALSE(same(token.substr(0, 31), token));
  for (size_t i = 0; i < token.size(); ++i) {
    std::string other = token;
    // Flipping the top bit at each position in turn checks that a mismatch in any byte is seen.
    other[i] = static_cast<char>(other[i] ^ 0x80);
    EXPECT_FALSE(same(token, other)) << "byte " << i;
  }
}

}  // namespace
}  // namespace ot
