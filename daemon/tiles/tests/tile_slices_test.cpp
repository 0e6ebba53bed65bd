// A TILE's slices read into a rebuilt block: present slices written and
// cached, held slices taken from the cache, misses that let the reading go
// on, and every refusal (records cut short, lying or negative lengths,
// bytes that do not match their hash, ranges outside the array); the
// "otd: cache: " lines with OT_PAR_REPORT "2".
#include "daemon/tiles/tile_slices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/testing/raw_frames.h"
#include "protocol/testing/spelled_description.h"
#include "protocol/tile_records.h"
#include "runtime/base/content_hash.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::join;
using testing::le32;
using testing::le64;

uint64_t hashOf(const Bytes& bytes) { return contentHash(bytes.data(), bytes.size()); }

Bytes pattern(size_t length, uint8_t from) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(from + i);
  return bytes;
}

// A block with sliced arrays 0 (4096 bytes) and 2 (1024), whole array 1,
// sliced buffer 0 "coeffs" (256) and whole buffer 1: SLICES carries three
// records, for array 0, array 2 and buffer 0.
class TileSlicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SpelledDescription d;
    d.source = "// tile slices test\n";
    d.recordSize = 48;
    d.arrays = {{24, 0, 4096, 0, 1, 0}, {32, 1, 64, 1, 0, 0}, {40, 2, 1024, 0, 1, 0}};
    d.buffers = {{"coeffs", 256, 0, 0, 1}, {"whole", 32, 1, 0, 0}};
    Bytes bytes = d.bytes();
    uint32_t position = 0;
    auto chunk = readBlockDescription(bytes, position, {}, 0, store_, link_);
    ASSERT_TRUE(chunk) << chunk.why();
    chunk_ = *chunk;
    fnv_ = sliceSourceFnv(chunk_->sourceText());
  }

  SliceKey key(bool buffer, uint32_t index, int64_t offset, int64_t length) const {
    return sliceCacheKey(fnv_, buffer, index, offset, length);
  }
  Bytes copyBytes(bool buffer, size_t index, size_t offset, size_t length) const {
    const ParRemoteChunk::Copy& copy =
        buffer ? static_cast<const ParRemoteChunk::Copy&>(chunk_->buffers()[index])
               : chunk_->arrays()[index];
    return Bytes(copy.bytes.data() + offset, copy.bytes.data() + offset + length);
  }
  Decoded<TileSlices> read(const std::optional<Bytes>& slices) {
    std::optional<std::span<const uint8_t>> field;
    if (slices) field = std::span<const uint8_t>(*slices);
    return readTileSlices(*chunk_, fnv_, field, counters_, cache_);
  }

  KernelSourceStore store_;
  LinkSources link_;
  std::shared_ptr<ParRemoteChunk> chunk_;
  uint32_t fnv_ = 0;
  SliceCache cache_{1 << 20};
  BlockCacheCounters counters_;
};

// The bytes each record of the common cases carries.
const Bytes kA0 = pattern(16, 1);    // array 0, offset 64
const Bytes kA2 = pattern(8, 100);   // array 2, offset 1016 (its last 8 bytes)
const Bytes kC0 = pattern(12, 200);  // buffer 0, offset 0

Bytes allPresent() {
  Bytes slices;
  appendPresentSlice(slices, 64, hashOf(kA0), kA0);
  appendPresentSlice(slices, 1016, hashOf(kA2), kA2);
  appendPresentSlice(slices, 0, hashOf(kC0), kC0);
  return slices;
}

Bytes allHeld() {
  Bytes slices;
  appendHeldSlice(slices, 64, kA0.size(), hashOf(kA0));
  appendHeldSlice(slices, 1016, kA2.size(), hashOf(kA2));
  appendHeldSlice(slices, 0, kC0.size(), hashOf(kC0));
  return slices;
}

TEST_F(TileSlicesTest, PresentSlicesAreWrittenCachedAndCountedAsReceived) {
  auto read = this->read(allPresent());
  ASSERT_TRUE(read) << read.why();
  EXPECT_FALSE(read->miss);
  EXPECT_EQ(copyBytes(false, 0, 64, 16), kA0);
  EXPECT_EQ(copyBytes(false, 2, 1016, 8), kA2);
  EXPECT_EQ(copyBytes(true, 0, 0, 12), kC0);
  EXPECT_EQ(copyBytes(false, 0, 60, 4), Bytes(4, 0));  // nothing around them
  EXPECT_EQ(copyBytes(false, 0, 80, 4), Bytes(4, 0));
  EXPECT_EQ(cache_.cachedSliceHash(key(false, 0, 64, 16)), hashOf(kA0));
  EXPECT_EQ(cache_.cachedSliceHash(key(false, 2, 1016, 8)), hashOf(kA2));
  EXPECT_EQ(cache_.cachedSliceHash(key(true, 0, 0, 12)), hashOf(kC0));
  EXPECT_EQ(counters_.receivedBytes, 36);
  EXPECT_EQ(counters_.cacheSlices, 0);
}

TEST_F(TileSlicesTest, HeldSlicesThatHitComeFromTheCache) {
  cache_.putCachedSlice(key(false, 0, 64, 16), hashOf(kA0), kA0);
  cache_.putCachedSlice(key(false, 2, 1016, 8), hashOf(kA2), kA2);
  cache_.putCachedSlice(key(true, 0, 0, 12), hashOf(kC0), kC0);
  counters_ = {1, 10, 100};  // the counters add to what the block has
  auto read = this->read(allHeld());
  ASSERT_TRUE(read) << read.why();
  EXPECT_FALSE(read->miss);
  EXPECT_EQ(copyBytes(false, 0, 64, 16), kA0);
  EXPECT_EQ(copyBytes(false, 2, 1016, 8), kA2);
  EXPECT_EQ(copyBytes(true, 0, 0, 12), kC0);
  EXPECT_EQ(counters_.cacheSlices, 4);
  EXPECT_EQ(counters_.cacheBytes, 46);
  EXPECT_EQ(counters_.receivedBytes, 100);
}

TEST_F(TileSlicesTest, AHeldSliceThatMissesSetsTheFlagAndTheOthersAreStillRead) {
  cache_.putCachedSlice(key(false, 0, 64, 16), 0x8000000000000005ull, pattern(16, 9));
  Bytes slices;
  appendHeldSlice(slices, 64, 16, hashOf(kA0));  // cached under another hash
  appendPresentSlice(slices, 1016, hashOf(kA2), kA2);
  appendHeldSlice(slices, 0, 12, hashOf(kC0));  // not cached at all
  setenv("OT_PAR_REPORT", "2", 1);
  testing::CaptureStdout capture;
  auto read = this->read(slices);
  std::string out = capture.finish();
  unsetenv("OT_PAR_REPORT");
  ASSERT_TRUE(read) << read.why();
  EXPECT_TRUE(read->miss);
  EXPECT_EQ(copyBytes(false, 0, 64, 16), Bytes(16, 0));  // a miss writes nothing
  EXPECT_EQ(copyBytes(false, 2, 1016, 8), kA2);
  EXPECT_EQ(cache_.cachedSliceHash(key(false, 2, 1016, 8)), hashOf(kA2));
  EXPECT_EQ(cache_.cachedSliceHash(key(false, 0, 64, 16)), 0x8000000000000005ull);
  const auto signedHash = [](uint64_t h) { return std::to_string(static_cast<int64_t>(h)); };
  const std::string fnv = std::to_string(fnv_);
  EXPECT_EQ(out, "otd: cache: " + fnv + ":0:0:64:16 wanted at " + signedHash(hashOf(kA0)) +
                     ", held at -9223372036854775803\n"
                     "otd: cache: " +
                     fnv + ":0:2:1016:8 received at " + signedHash(hashOf(kA2)) +
                     "\n"
                     "otd: cache: " +
                     fnv + ":1:0:0:12 wanted at " + signedHash(hashOf(kC0)) + ", held at 0\n");
}

TEST_F(TileSlicesTest, WithoutTheReportSettingNothingIsLogged) {
  setenv("OT_PAR_REPORT", "1", 1);
  testing::CaptureStdout capture;
  auto read = this->read(allHeld());
  std::string out = capture.finish();
  unsetenv("OT_PAR_REPORT");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->miss);
  EXPECT_EQ(out, "");
}

struct SlicesCase {
  const char* name;
  std::function<Bytes()> slices;
  std::string_view why;  // "" when the tile is applied
  int64_t received = 0;  // when applied
};

class SlicesCases : public TileSlicesTest, public ::testing::WithParamInterface<SlicesCase> {};

TEST_P(SlicesCases, AreAppliedOrRefused) {
  const SlicesCase& c = GetParam();
  auto read = this->read(c.slices());
  if (c.why.empty()) {
    ASSERT_TRUE(read) << read.why();
    EXPECT_FALSE(read->miss);
    EXPECT_EQ(counters_.receivedBytes, c.received);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.why(), c.why);
  }
  EXPECT_EQ(counters_.cacheSlices, 0);
}

// Records for array 2 and buffer 0 that always fit, after the case's first.
Bytes withTheRest(Bytes first) {
  appendPresentSlice(first, 1016, hashOf(kA2), kA2);
  appendPresentSlice(first, 0, hashOf(kC0), kC0);
  return first;
}

Bytes present(uint64_t offset, const Bytes& bytes) {
  Bytes slices;
  appendPresentSlice(slices, offset, hashOf(bytes), bytes);
  return slices;
}

// A present record whose head says `length` and whose blob says and carries
// what it is given.
Bytes presentLying(uint64_t length, uint32_t blobLength, const Bytes& blob) {
  return join({le64(64), le64(length), le64(hashOf(blob)), Bytes{1}, le32(blobLength), blob});
}

const SlicesCase kSlicesCases[] = {
    {"a held slice of length 0 touches nothing, wherever it lies",
     [] {
       Bytes s;
       appendHeldSlice(s, uint64_t{1} << 62, 0, 1);
       return withTheRest(s);
     },
     "", 20},
    {"a present slice of length 0 at the array's end",
     [] { return withTheRest(present(4096, {})); }, "", 20},
    {"a present slice of length 0 past the array's end",
     [] { return withTheRest(present(4097, {})); }, kWhySliceOutside},
    {"bytes after the last record are not looked at",
     [] {
       return join({allPresent(), Bytes{1, 2, 3}});
     },
     "", 36},
    {"no record at all", [] { return Bytes(); }, kWhySliceTruncated},
    {"one record fewer than the sliced arrays and buffers",
     [] {
       Bytes s = allPresent();
       s.resize(s.size() - (kSliceRecordHeadBytes + 4 + kC0.size()));
       return s;
     },
     kWhySliceTruncated},
    {"a record cut inside its head", [] { return Bytes(24, 0); }, kWhySliceTruncated},
    {"a blob one byte short of its record",
     [] { return withTheRest(presentLying(16, 15, pattern(15, 1))); }, kWhySliceBlobLength},
    {"a blob that runs past SLICES", [] { return presentLying(16, 16, pattern(15, 1)); },
     kWhySliceTruncated},
    {"a blob longer than its record",
     [] { return withTheRest(presentLying(16, 17, pattern(17, 1))); }, kWhySliceBlobLength},
    {"bytes that do not match their hash",
     [] {
       Bytes s;
       appendPresentSlice(s, 64, hashOf(kA0) ^ 1, kA0);
       return withTheRest(s);
     },
     kWhySliceHash},
    {"a negative length",
     [] {
       Bytes s;
       appendHeldSlice(s, 0, uint64_t{1} << 63, 1);
       return withTheRest(s);
     },
     kWhySliceNegative},
    {"a range past the array's end", [] { return withTheRest(present(4090, pattern(16, 1))); },
     kWhySliceOutside},
    {"an offset of 2^63 - 1", [] { return withTheRest(present(INT64_MAX, pattern(16, 1))); },
     kWhySliceOutside},
    {"a negative offset", [] { return withTheRest(present(UINT64_MAX, pattern(16, 1))); },
     kWhySliceOutside},
    {"a buffer range past its end",
     [] {
       Bytes s;
       appendPresentSlice(s, 64, hashOf(kA0), kA0);
       appendPresentSlice(s, 1016, hashOf(kA2), kA2);
       appendPresentSlice(s, 250, hashOf(kC0), kC0);
       return s;
     },
     kWhySliceOutside},
};

INSTANTIATE_TEST_SUITE_P(Table, SlicesCases, ::testing::ValuesIn(kSlicesCases), testing::RowName());

TEST_F(TileSlicesTest, ATileWithoutSlicesIsRefused) {
  auto read = this->read(std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.why(), kWhyNoSlices);
}

// Bytes that fail their hash are checked as they are copied into the block
// (the refusal ends the connection, and the block with it), so they reach
// the block's copy but never the cache, nor does anything after them.
TEST_F(TileSlicesTest, RefusedBytesAreNeverCached) {
  Bytes s;
  appendPresentSlice(s, 64, hashOf(kA0) ^ 1, kA0);
  auto read = this->read(withTheRest(s));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.why(), kWhySliceHash);
  EXPECT_EQ(cache_.heldBytes(), 0);
  EXPECT_EQ(cache_.cachedSliceHash(key(false, 0, 64, 16)), 0u);
  EXPECT_EQ(copyBytes(false, 2, 1016, 8), Bytes(8, 0));
}

TEST_F(TileSlicesTest, AHeldHitOfAnotherBlocksBytesNeedsTheSameSource) {
  // The same array, range and hash under another source's key is no hit.
  cache_.putCachedSlice(sliceCacheKey(fnv_ + 1, false, 0, 64, 16), hashOf(kA0), kA0);
  cache_.putCachedSlice(key(false, 2, 1016, 8), hashOf(kA2), kA2);
  cache_.putCachedSlice(key(true, 0, 0, 12), hashOf(kC0), kC0);
  auto read = this->read(allHeld());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->miss);
  EXPECT_EQ(counters_.cacheSlices, 2);
}

TEST_F(TileSlicesTest, AHeldHitOutsideThisBlocksArrayIsRefused) {
  // Another block of the same source with a larger array 0 left bytes at
  // 4090..4106; this block's array ends at 4096.
  const Bytes bytes = pattern(16, 1);
  cache_.putCachedSlice(key(false, 0, 4090, 16), hashOf(bytes), bytes);
  Bytes s;
  appendHeldSlice(s, 4090, 16, hashOf(bytes));
  auto read = this->read(withTheRest(s));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.why(), kWhySliceOutside);
  EXPECT_EQ(copyBytes(false, 0, 4080, 16), Bytes(16, 0));
  EXPECT_EQ(counters_.cacheSlices, 0);
}

TEST_F(TileSlicesTest, APresentSliceOfLength0IsNeitherCachedNorReported) {
  setenv("OT_PAR_REPORT", "2", 1);
  testing::CaptureStdout capture;
  auto read = this->read(withTheRest(present(100, {})));
  std::string out = capture.finish();
  unsetenv("OT_PAR_REPORT");
  ASSERT_TRUE(read) << read.why();
  EXPECT_EQ(cache_.cachedSliceHash(key(false, 0, 100, 0)), 0u);
  EXPECT_EQ(out.find(":0:0:100:0"), std::string::npos) << out;
  EXPECT_EQ(cache_.heldBytes(), static_cast<int64_t>(kA2.size() + kC0.size()));
}

TEST_F(TileSlicesTest, ABlockWithoutSlicedArraysReadsNothing) {
  testing::SpelledDescription d;
  d.recordSize = 8;
  d.arrays = {{0, 0, 64, 0, 0, 0}};
  Bytes bytes = d.bytes();
  uint32_t position = 0;
  auto chunk = readBlockDescription(bytes, position, {}, 0, store_, link_);
  ASSERT_TRUE(chunk);
  auto read = readTileSlices(**chunk, fnv_, Bytes(), counters_, cache_);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->miss);
}

}  // namespace
}  // namespace ot
