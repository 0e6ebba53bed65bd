// The slice records of TILE and DONE: golden bytes both ways, truncations at
// every part of a record, and the slice range of a tile (clamping, ranges
// outside the array, element size 0, strides and items that would wrap in
// 64 bits).
#include "protocol/tile_records.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/testing/raw_frames.h"
#include "protocol/tile_slice_range.h"
#include "runtime/base/content_hash.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::join;
using testing::le32;
using testing::le64;

// A held record is offset, length and hash in 8 bytes each plus a zero presence byte: 25 bytes,
// equal to kSliceRecordHeadBytes; a hash with its top bit set comes back unchanged.
TEST(SliceRecord, HeldIsTwentyFiveBytesAndReadsBack) {
  Bytes data;
  appendHeldSlice(data, 4096, 1024, 0x8000000000000001ull);
  const Bytes wire = join({le64(4096), le64(1024), le64(0x8000000000000001ull), Bytes{0}});
  ASSERT_EQ(data, wire);
  ASSERT_EQ(data.size(), kSliceRecordHeadBytes);
  ByteCursor cursor(data);
  auto record = readSliceRecord(cursor);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->offset, 4096u);
  EXPECT_EQ(record->length, 1024u);
  EXPECT_EQ(record->hash, 0x8000000000000001ull);
  EXPECT_FALSE(record->present);
  EXPECT_TRUE(record->bytes.empty());
  EXPECT_TRUE(cursor.atEnd());
}

TEST(SliceRecord, PresentCarriesItsBytesAsABlob) {
  Bytes data;
  const Bytes bytes = {9, 8, 7};
  // The record's length is written as bytes.size(), 3, rather than passed in.
  appendPresentSlice(data, 12, 0x55, bytes);
  appendHeldSlice(data, 0, 0, 0);  // the next record starts right after the blob
  const Bytes wire = join({le64(12), le64(3), le64(0x55), Bytes{1}, le32(3), bytes, le64(0),
                           le64(0), le64(0), Bytes{0}});
  ASSERT_EQ(data, wire);
  ByteCursor cursor(data);
  auto record = readSliceRecord(cursor);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->present);
  EXPECT_EQ(Bytes(record->bytes.begin(), record->bytes.end()), bytes);
  // 29 is the 25-byte head plus the 4-byte blob length.
  EXPECT_EQ(record->bytes.data(), data.data() + 29);  // a view into the field
  ASSERT_TRUE(readSliceRecord(cursor));
  EXPECT_TRUE(cursor.atEnd());
}

TEST(SliceRecord, AnyNonZeroPresenceByteIsPresentAndTheBlobMayLieAboutTheLength) {
  // The reader keeps both lengths; the daemon refuses the mismatch.
  const Bytes wire = join({le64(0), le64(5), le64(0), Bytes{7}, le32(2), Bytes{1, 2}});
  ByteCursor cursor(wire);
  auto record = readSliceRecord(cursor);
  ASSERT_TRUE(record);
  // Presence byte 7 reads as present, not only 1.
  EXPECT_TRUE(record->present);
  EXPECT_EQ(record->length, 5u);
  EXPECT_EQ(record->bytes.size(), 2u);
}

// A wire that stops somewhere inside one record; name labels the row.
struct CutCase {
  const char* name;
  Bytes wire;
};

class SliceRecordCut : public ::testing::TestWithParam<CutCase> {};

// A cut record yields nothing and fails the cursor, and a retry on the failed cursor also yields
// nothing.
TEST_P(SliceRecordCut, IsNoRecordAndFailsTheCursor) {
  const Bytes& wire = GetParam().wire;
  ByteCursor cursor(wire);
  EXPECT_FALSE(readSliceRecord(cursor));
  EXPECT_TRUE(cursor.failed());
  EXPECT_FALSE(readSliceRecord(cursor));  // and stays failed
}

// The 24 head bytes before the presence byte: offset 0, length 4, hash 0.
const Bytes kHead = join({le64(0), le64(4), le64(0)});

// Each row stops at a later part of a record: before the head, inside it, after presence, inside
// the blob length, inside the blob, and at a length no bytes can meet.
const CutCase kSliceCuts[] = {
    {"nothing", {}},
    {"24 of 25 head bytes", Bytes(24, 0)},
    {"a present byte without a blob length", join({kHead, Bytes{1}})},
    {"three of four blob length bytes", join({kHead, Bytes{1}, Bytes{4, 0, 0}})},
    {"a blob one byte short", join({kHead, Bytes{1}, le32(4), Bytes{1, 2, 3}})},
    {"a blob length of 2^32 - 1", join({kHead, Bytes{1}, le32(0xffffffff), Bytes{1, 2, 3, 4}})},
};

INSTANTIATE_TEST_SUITE_P(Table, SliceRecordCut, ::testing::ValuesIn(kSliceCuts),
                         testing::RowName());

// A result record is first and end (8 bytes each), a 4-byte byte count, the bytes and an 8-byte
// hash; the fixed part is 28 bytes here, so two records with 8 bytes between them make 64.
TEST(ResultSliceRecord, FirstEndBytesAndHashReadBack) {
  Bytes data;
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  appendResultSliceRecord(data, 100, 102, bytes, 0xfedcba9876543210ull);
  appendResultSliceRecord(data, 7, 7, {}, 0);
  const Bytes wire = join({le64(100), le64(102), le32(8), bytes, le64(0xfedcba9876543210ull),
                           le64(7), le64(7), le32(0), le64(0)});
  ASSERT_EQ(data, wire);
  ASSERT_EQ(data.size(), 2 * kResultSliceRecordFixedBytes + bytes.size());
  ByteCursor cursor(data);
  auto first = readResultSliceRecord(cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 100);
  EXPECT_EQ(first->end, 102);
  EXPECT_EQ(Bytes(first->bytes.begin(), first->bytes.end()), bytes);
  EXPECT_EQ(first->hash, 0xfedcba9876543210ull);
  auto empty = readResultSliceRecord(cursor);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 7);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_TRUE(cursor.atEnd());
}

// The record a slice's own hash goes with is the one written with that hash
// given; an empty slice carries hash 0, not the hash of no bytes.
TEST(ResultSliceRecord, TheHashedFormWritesTheBytesOwnHash) {
  Bytes bytes(100003);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const uint64_t hash = contentHash(bytes.data(), bytes.size());
  Bytes given = {9, 9};
  Bytes hashed = given;
  hashed.reserve(given.size() + kResultSliceRecordFixedBytes + bytes.size());
  // given gets the hash supplied; hashed uses the form that computes contentHash itself and
  // returns it, and both buffers start with 9 9, so the records must be appended after existing
  // data.
  appendResultSliceRecord(given, 3, 25003, bytes, hash);
  appendResultSliceRecord(given, 5, 5, {}, 0);
  EXPECT_EQ(appendHashedResultSliceRecord(hashed, 3, 25003, bytes), hash);
  EXPECT_EQ(appendHashedResultSliceRecord(hashed, 5, 5, {}), 0u);
  EXPECT_EQ(hashed, given);
}

class ResultRecordCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(ResultRecordCut, IsNoRecordAndFailsTheCursor) {
  const Bytes& wire = GetParam().wire;
  ByteCursor cursor(wire);
  EXPECT_FALSE(readResultSliceRecord(cursor));
  EXPECT_TRUE(cursor.failed());
}

// Each row ends inside a different part of a result record; a length of 2^32 - 1 must fail rather
// than take the 8 bytes that follow.
const CutCase kResultCuts[] = {
    {"nothing", {}},
    {"first and end only", join({le64(0), le64(1)})},
    {"bytes past the field", join({le64(0), le64(1), le32(4), Bytes{1, 2, 3}})},
    {"a hash one byte short", join({le64(0), le64(1), le32(1), Bytes{1}, Bytes(7, 0)})},
    {"a blob length of 2^32 - 1", join({le64(0), le64(1), le32(0xffffffff), Bytes(8, 0)})},
};

INSTANTIATE_TEST_SUITE_P(Table, ResultRecordCut, ::testing::ValuesIn(kResultCuts),
                         testing::RowName());

// --- The slice range of a tile.

struct RangeCase {
  const char* name;
  SliceFootprint footprint;
  int64_t lo, hi;
  int64_t first, end;  // elements
  int64_t byteOffset, byteLength;
};

class TileSliceRange : public ::testing::TestWithParam<RangeCase> {};

// Whatever the inputs, the bytes named must end inside the array, counting a negative size as 0.
TEST_P(TileSliceRange, ClampsToTheArrayWithoutWrapping) {
  const RangeCase& c = GetParam();
  SliceRange range = tileSliceRange(c.footprint, c.lo, c.hi);
  EXPECT_EQ(range.first, c.first);
  EXPECT_EQ(range.end, c.end);
  EXPECT_EQ(range.byteOffset(), c.byteOffset);
  EXPECT_EQ(range.byteLength(), c.byteLength);
  EXPECT_LE(range.byteOffset() + range.byteLength(),
            c.footprint.byteSize < 0 ? 0 : c.footprint.byteSize);
}

// kMax and kMin drive products and sums that would overflow int64; the rows expect clamped, empty
// or whole ranges instead of wrapped ones.
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;
// 1024 floats, one per item.
constexpr SliceFootprint kFloats{4096, 4, 1, 0, 1};

// Traced rows: two elements per item with lo 3 and hi 5 gives elements 6 to 10 and bytes 24 to 40;
// the tile 1000 to 1100 stops at element 1024, leaving 96 bytes; 4099 bytes hold 1024 whole
// elements, as 4096 do.
const RangeCase kRanges[] = {
    {"the whole array", kFloats, 0, 1024, 0, 1024, 0, 4096},
    {"a tile inside", kFloats, 100, 200, 100, 200, 400, 400},
    {"a tile past the end is clamped", kFloats, 1000, 1100, 1000, 1024, 4000, 96},
    {"a tile wholly outside is empty at the end", kFloats, 2000, 2100, 1024, 1024, 4096, 0},
    {"a size that is no multiple of the element",
     {4099, 4, 1, 0, 1},
     1000,
     1100,
     1000,
     1024,
     4000,
     96},
    {"two elements per item", {4096, 4, 2, 0, 2}, 3, 5, 6, 10, 24, 16},
    {"a stencil reaching one back and one ahead", {4096, 4, 1, -1, 2}, 0, 4, 0, 5, 0, 20},
    {"an empty tile", kFloats, 10, 10, 10, 10, 40, 0},
    {"element size 0 holds nothing", {4096, 0, 1, 0, 1}, 0, 10, 0, 0, 0, 0},
    {"a negative element size holds nothing", {4096, -4, 1, 0, 1}, 0, 10, 0, 0, 0, 0},
    {"a negative size holds nothing", {-4096, 4, 1, 0, 1}, 0, 10, 0, 0, 0, 0},
    {"a stride that wraps in 64 bits", {4096, 4, kMax, 0, 1}, 2, 3, 1024, 1024, 4096, 0},
    {"a negative stride that wraps", {4096, 4, kMin, 0, 1}, 1, 3, 0, 0, 0, 0},
    {"begin and end at the ends of the range", {4096, 4, 1, kMin, kMax}, 0, 1, 0, 1024, 0, 4096},
    {"hi at the bottom of the range", kFloats, 0, kMin, 0, 0, 0, 0},
    {"lo at the top of the range", kFloats, kMax, kMax, 1024, 1024, 4096, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, TileSliceRange, ::testing::ValuesIn(kRanges), testing::RowName());

}  // namespace
}  // namespace ot
