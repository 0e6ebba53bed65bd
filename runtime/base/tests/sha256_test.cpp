/*
 * Tests the SHA-256 digest and HMAC-SHA256 against fixed vectors and against OpenSSL's libcrypto
 * on generated byte patterns. The lengths cover every block-padding case, and the tests check that
 * incremental updates in various piece sizes match the one-call digest. They also check HMAC at
 * key lengths around the 64-byte block and the lowercase hex encoding used to compare digests.
 */
#include "runtime/base/sha256.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "runtime/base/hex.h"

namespace ot {
namespace {

// Compares digests as lowercase hex so a mismatch prints readably.
std::string hex(const Sha256Digest& digest) { return hexLower(digest.data(), digest.size()); }

// Gives a deterministic, non-repeating byte sequence, for example 7 at index 0, 138 at index 1,
// and (33536 + 7 + 1) mod 256 = 8 at index 256.
std::vector<uint8_t> patternBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 8));
  return bytes;
}

// A reference digest from libcrypto; the written size is not checked, since Sha256Digest is fixed
// at 32 bytes.
Sha256Digest opensslSha256(const uint8_t* bytes, size_t length) {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes, length, digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(sha256(c.input.data(), c.input.size())), c.digest) << c.input.size() << " bytes";
  }
}

// Every length from 0 to 1000 crosses each padding boundary (55, 56, 63, 64
// bytes within the last block) many times over.
TEST(Sha256, MatchesLibcryptoForEveryLengthUpTo1000) {
  // The inclusive bound tests 1001 lengths, including the empty input.
  std::vector<uint8_t> bytes = patternBytes(1000);
  for (size_t length = 0; length <= bytes.size(); ++length) {
    ASSERT_EQ(hex(sha256(bytes.data(), length)), hex(opensslSha256(bytes.data(), length)))
        << length << " bytes";
  }
}

TEST(Sha256, IncrementalUpdatesGiveTheOneCallDigest) {
  std::vector<uint8_t> bytes = patternBytes(300);
  Sha256Digest whole = sha256(bytes.data(), bytes.size());
  // Piece sizes sit on both sides of the 64-byte block and of the 55/56-byte padding split, and
  // 299 leaves a single trailing byte.
  for (size_t piece : {1, 3, 55, 63, 64, 65, 128, 299}) {
    Sha256 hash;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      // The min trims the final piece: with pieces of 64 over 300 bytes, the updates start at 0,
      // 64, 128, 192 and 256, and the last covers 44 bytes.
      hash.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_EQ(hex(hash.finish()), hex(whole)) << "pieces of " << piece;
  }
}

// The 20-byte key cases fit in one block, while the 131-byte key exceeds 64 and must be hashed
// down before use.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string message;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // Keys longer than a block are hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(hmacSha256(c.key, c.message)), c.mac) << c.key.size() << "-byte key";
  }
}

TEST(HmacSha256, MatchesLibcryptoForKeyLengthsAroundTheBlock) {
  std::vector<uint8_t> bytes = patternBytes(200);
  std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Key lengths include empty, exactly one block (64), and one past it (65).
  for (size_t keyLength : {0, 1, 32, 63, 64, 65, 128, 200}) {
    std::string_view key = all.substr(0, keyLength);
    // The message starts at keyLength/2 and is 77 bytes long; at the largest key of 200 it spans
    // bytes 100 to 176, still inside the 200-byte buffer.
    std::string_view message = all.substr(keyLength / 2, 77);
    Sha256Digest expected{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected.data(),
         &size);
    EXPECT_EQ(hex(hmacSha256(key, message)), hex(expected)) << keyLength << "-byte key";
  }
}

TEST(HexLower, TwoDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexLower(bytes, sizeof bytes), "000fa0ff");
  // A zero length yields an empty string, without reading the bytes.
  EXPECT_EQ(hexLower(bytes, 0), "");
}

}  // namespace
}  // namespace ot
