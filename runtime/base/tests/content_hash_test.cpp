#include "runtime/base/content_hash.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

std::vector<uint8_t> countingBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

struct HashCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t hash;
};

// Both ends of the daemon protocol must compute these values: 15 bytes run no
// block, 16 bytes one block and no tail, 17 bytes one block and one tail byte,
// 64 bytes four blocks chained in each lane and no tail, 100 bytes six blocks
// and a four-byte tail.
const HashCase kHashCases[] = {
    {"empty", {}, 0x28749b28cca60a21},
    {"abc", {'a', 'b', 'c'}, 0x1d39d34f15e28b4a},
    {"count15", countingBytes(15), 0x985eceb1de01f54e},
    {"count16", countingBytes(16), 0x9b83a2b59973268d},
    {"count17", countingBytes(17), 0x2816b51c4e44e31a},
    {"count64", countingBytes(64), 0x345b9bc36e2d9c00},
    {"count100", countingBytes(100), 0x978483f31c2d7d90},
};

TEST(ContentHash, KnownValuesAtEveryAlignment) {
  for (const HashCase& c : kHashCases) {
    for (size_t offset = 0; offset < 16; ++offset) {
      std::vector<uint8_t> buffer(offset + c.bytes.size() + 1, 0xee);
      if (!c.bytes.empty()) std::memcpy(buffer.data() + offset, c.bytes.data(), c.bytes.size());
      EXPECT_EQ(contentHash(buffer.data() + offset, c.bytes.size()), c.hash)
          << c.name << " at offset " << offset;
    }
  }
}

// Every byte of a range, in either lane or the tail, reaches the result.
TEST(ContentHash, EveryByteChangesTheHash) {
  for (size_t length : {1, 15, 16, 17, 47, 64}) {
    std::vector<uint8_t> bytes = countingBytes(length);
    uint64_t original = contentHash(bytes.data(), length);
    for (size_t i = 0; i < length; ++i) {
      bytes[i] ^= 0x01;
      EXPECT_NE(contentHash(bytes.data(), length), original) << "byte " << i << " of " << length;
      bytes[i] ^= 0x01;
    }
  }
}

TEST(ContentHash, LengthIsPartOfTheHash) {
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_NE(contentHash(zeros.data(), 31), contentHash(zeros.data(), 32));
  EXPECT_NE(contentHash(zeros.data(), 0), contentHash(zeros.data(), 1));
}

// Bytes hashed piece by piece give the one-shot hash, whatever the pieces:
// whole blocks, pieces that break blocks apart, single bytes, empty pieces.
TEST(ContentHasher, PiecesGiveTheWholeHash) {
  for (size_t length : {0, 1, 15, 16, 17, 33, 100, 4099}) {
    const std::vector<uint8_t> bytes = countingBytes(length);
    const uint64_t whole = contentHash(bytes.data(), length);
    for (size_t piece : {1, 3, 15, 16, 17, 64, 4096}) {
      ContentHasher hasher(length);
      for (size_t done = 0; done < length; done += piece) {
        hasher.add(bytes.data() + done, std::min(piece, length - done));
        hasher.add(bytes.data(), 0);
      }
      EXPECT_EQ(hasher.value(), whole) << length << " bytes in pieces of " << piece;
    }
  }
}

// The whole length is part of the hash from the start: the same bytes
// under another announced length hash to something else.
TEST(ContentHasher, TheAnnouncedLengthCounts) {
  const std::vector<uint8_t> bytes = countingBytes(40);
  ContentHasher hasher(41);
  hasher.add(bytes.data(), bytes.size());
  EXPECT_NE(hasher.value(), contentHash(bytes.data(), bytes.size()));
}

// Bytes in which no piece of copyHashing's repeats another (counting bytes
// repeat every 256, so every piece would read alike), so that a piece copied
// or hashed from the wrong place changes the outcome.
std::vector<uint8_t> unrepeatingBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A copy that hashes gives the bytes and their hash, whatever the length
// (inside one of its pieces, on a piece's edge, over many) and the
// alignment of either end; it writes nothing outside the copy.
TEST(CopyHashing, CopiesTheBytesAndGivesTheirHash) {
  constexpr size_t kPiece = size_t{32} << 10;  // copyHashing's own piece
  for (size_t length : {size_t{0}, size_t{1}, size_t{17}, kPiece - 1, kPiece, kPiece + 1,
                        3 * kPiece + 100}) {
    for (size_t shift : {0, 3}) {
      const std::vector<uint8_t> from = unrepeatingBytes(length + shift);
      std::vector<uint8_t> to(length + 2 * shift + 1, 0xee);
      const uint64_t hash = copyHashing(to.data() + shift, from.data() + shift, length);
      EXPECT_EQ(hash, contentHash(from.data() + shift, length)) << length << " at +" << shift;
      EXPECT_TRUE(std::equal(from.begin() + static_cast<ptrdiff_t>(shift), from.end(),
                             to.begin() + static_cast<ptrdiff_t>(shift)))
          << length << " at +" << shift;
      EXPECT_EQ(to[length + shift], 0xee) << length << " at +" << shift;
      if (shift > 0) {
        EXPECT_EQ(to[shift - 1], 0xee) << length << " at +" << shift;
      }
    }
  }
}

}  // namespace
}  // namespace ot
