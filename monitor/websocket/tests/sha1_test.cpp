#include "monitor/websocket/sha1.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "monitor/websocket/handshake.h"
#include "runtime/base/hex.h"

namespace ot {
namespace {

std::string hex(const Sha1Digest& digest) { return hexLower(digest.data(), digest.size()); }

Sha1Digest opensslSha1(const uint8_t* bytes, size_t length) {
  Sha1Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes, length, digest.data(), &size, EVP_sha1(), nullptr);
  return digest;
}

// FIPS 180-4's examples, and the lengths where the padding changes shape: 55
// bytes leave room for the length in one final block, 56 need two, 64 are
// one full block and then a final block of padding alone.
TEST(Sha1, KnownDigestsAndPaddingBoundaries) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(sha1(c.input.data(), c.input.size())), c.digest) << c.input.size() << " bytes";
  }
}

TEST(Sha1, MatchesLibcryptoForEveryLengthUpTo300) {
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 8));
  for (size_t length = 0; length <= bytes.size(); ++length) {
    ASSERT_EQ(hex(sha1(bytes.data(), length)), hex(opensslSha1(bytes.data(), length)))
        << length << " bytes";
  }
}

TEST(Sha1, GivesTheRfc6455AcceptValue) {
  EXPECT_EQ(webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace ot
