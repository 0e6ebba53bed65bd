// The result body of a finished tile: records for sliced, writable arrays
// and named buffers with their hashes (read-only and whole ones give none),
// clamping at the end of an array and ranges wholly outside it, PARTS and
// NBACK only with reductions, the test corruption (of slices and partials)
// on the wire only, the
// "written at" lines, the cache entries, and layouts that would read past a
// copy or name none.
#include "daemon/tiles/tile_result.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "par/examples/source_builder.h"
#include "protocol/testing/spelled_description.h"
#include "protocol/tile_messages.h"
#include "protocol/tile_records.h"
#include "runtime/base/content_hash.h"
#include "runtime/testing/capture_stdout.h"

namespace ot::tile_result_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kWords[] = {0x07230203, 0x00010000, 0, 1, 0};
constexpr int64_t kItems = 1024;

// Array 0 (read-only input) and array 1 (output), 4096 bytes each, one
// float per item; buffer 0 "out" (256 floats, written, one per item) and
// buffer 1 "lut" (read-only, whole).
constexpr std::string_view kTokens =
    " size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 glob=out:4 gfp=out:1:0:1 glob=lut:4";

class TileResultTest : public ::testing::Test {
 protected:
  void build(std::string_view tokens) {
    examples::SourceBuilder source;
    source.spirvSection("// par", tokens, kWords);
    testing::SpelledDescription d;
    d.source = source.bytes();
    d.recordSize = 48;
    d.record = Bytes(48, 0);
    d.arrays = {{24, 0, 4096, 1, 1, 0}, {32, 1, 4096, 0, 1, 0}};
    d.buffers = {{"out", 1024, 0, 0, 1}, {"lut", 64, 1, 0, 0}};
    Bytes bytes = d.bytes();
    uint32_t position = 0;
    auto chunk = readBlockDescription(bytes, position, {true, false, true}, 0, store_, link_);
    ASSERT_TRUE(chunk) << chunk.why();
    chunk_ = *chunk;
    auto layout = buildLayout(*chunk_, chunk_->sourceText(), 0, kItems, 0, kItems);
    ASSERT_TRUE(layout);
    ASSERT_TRUE(chunk_->acceptsLayout(*layout));
    layout_ = *layout;
    fnv_ = sliceSourceFnv(chunk_->sourceText());
    for (auto* copy : {static_cast<const ParRemoteChunk::Copy*>(&chunk_->arrays()[1]),
                       static_cast<const ParRemoteChunk::Copy*>(&chunk_->buffers()[0])}) {
      for (size_t i = 0; i < copy->size; ++i) copy->bytes.data()[i] = static_cast<uint8_t>(i * 7);
    }
  }
  void SetUp() override { build(kTokens); }

  // The payload stays with the test, so the records' views stay valid.
  const Bytes& result(int64_t lo, int64_t hi, ResultHooks hooks = {}) {
    ParTile tile(42, lo, hi);
    tile.micros = 77;
    return payloads_.emplace_back(tileResultPayload(*chunk_, fnv_, layout_, tile, cache_, hooks));
  }
  std::vector<ResultSliceRecord> records(const Bytes& payload) {
    Done done = readDone(payload);
    EXPECT_EQ(done.index, 42);
    EXPECT_EQ(done.kernelMicros, 77u);
    std::vector<ResultSliceRecord> all;
    if (!done.slices) {
      ADD_FAILURE() << "no SLICES";
      return all;
    }
    ByteCursor cursor(*done.slices);
    while (!cursor.atEnd()) {
      auto record = readResultSliceRecord(cursor);
      if (!record) {
        ADD_FAILURE() << "a record cut short";
        break;
      }
      all.push_back(*record);
    }
    return all;
  }
  static Bytes copyBytes(const ParRemoteChunk::Copy& copy, int64_t offset, int64_t length) {
    return Bytes(copy.bytes.data() + offset, copy.bytes.data() + offset + length);
  }
  static uint64_t hashOf(const Bytes& b) { return contentHash(b.data(), b.size()); }
  static Bytes bytesOf(const ResultSliceRecord& r) { return Bytes(r.bytes.begin(), r.bytes.end()); }
  const ParRemoteChunk::Copy& output() const { return chunk_->arrays()[1]; }
  const ParRemoteChunk::Copy& out() const { return chunk_->buffers()[0]; }

  KernelSourceStore store_;
  LinkSources link_;
  std::shared_ptr<ParRemoteChunk> chunk_;
  ParLayout layout_;
  uint32_t fnv_ = 0;
  SliceCache cache_{1 << 20};
  std::list<Bytes> payloads_;
};

TEST_F(TileResultTest, WritableSlicedArraysThenBuffersEachWithTheirHashAndCacheEntry) {
  auto all = records(result(100, 200));
  ASSERT_EQ(all.size(), 2u);  // read-only array 0 and whole buffer "lut" give none
  EXPECT_EQ(all[0].first, 100);
  EXPECT_EQ(all[0].end, 200);
  EXPECT_EQ(bytesOf(all[0]), copyBytes(output(), 400, 400));
  EXPECT_EQ(all[0].hash, hashOf(copyBytes(output(), 400, 400)));
  EXPECT_EQ(all[1].first, 100);
  EXPECT_EQ(all[1].end, 200);
  EXPECT_EQ(bytesOf(all[1]), copyBytes(out(), 400, 400));
  EXPECT_EQ(all[1].hash, hashOf(copyBytes(out(), 400, 400)));

  SliceBytes cachedArray =
      cache_.getCachedSlice(sliceCacheKey(fnv_, false, 1, 400, 400), all[0].hash);
  ASSERT_TRUE(cachedArray);
  EXPECT_EQ(*cachedArray, bytesOf(all[0]));
  EXPECT_TRUE(cache_.getCachedSlice(sliceCacheKey(fnv_, true, 0, 400, 400), all[1].hash));
  EXPECT_EQ(cache_.heldBytes(), 800);

  Done done = readDone(result(100, 200));
  EXPECT_FALSE(done.parts);  // no reductions: neither PARTS nor NBACK
  EXPECT_EQ(done.partSets, 0u);
}

TEST_F(TileResultTest, ARangePastTheEndIsClampedAndOneWhollyOutsideIsEmpty) {
  auto clamped = records(result(1000, 1100));
  ASSERT_EQ(clamped.size(), 2u);
  EXPECT_EQ(clamped[0].first, 1000);
  EXPECT_EQ(clamped[0].end, 1024);
  EXPECT_EQ(bytesOf(clamped[0]), copyBytes(output(), 4000, 96));
  // The buffer holds 256 elements: wholly outside, so first = end.
  EXPECT_EQ(clamped[1].first, 256);
  EXPECT_EQ(clamped[1].end, 256);
  EXPECT_TRUE(clamped[1].bytes.empty());
  EXPECT_EQ(clamped[1].hash, 0u);
  EXPECT_EQ(cache_.heldBytes(), 96);  // nothing cached for the empty one

  auto outside = records(result(2000, 2100));
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside[0].first, 1024);
  EXPECT_EQ(outside[0].end, 1024);
  EXPECT_TRUE(outside[0].bytes.empty());
  EXPECT_EQ(outside[0].hash, 0u);
  EXPECT_EQ(cache_.heldBytes(), 96);
}

TEST_F(TileResultTest, ReductionsBringThePartialsAndTheTilesPartialSetCount) {
  build(std::string(kTokens) + " red=40:8");
  ParTile tile(42, 0, 300);
  tile.micros = 77;
  tile.partials = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes payload = tileResultPayload(*chunk_, fnv_, layout_, tile, cache_, {});
  Done done = readDone(payload);
  ASSERT_TRUE(done.parts);
  EXPECT_EQ(Bytes(done.parts->begin(), done.parts->end()), *tile.partials);
  ParLayout expected = layout_;
  ASSERT_TRUE(setLaunchGeometry(expected, 0, 300));
  EXPECT_EQ(done.partSets, static_cast<uint64_t>(expected.partialSets));
  EXPECT_EQ(layout_.items, 300);  // the layout's geometry is the tile's now

  ParTile none(43, 0, 10);  // no partials left in the tile: an empty PARTS
  const Bytes emptyParts = tileResultPayload(*chunk_, fnv_, layout_, none, cache_, {});
  done = readDone(emptyParts);
  ASSERT_TRUE(done.parts);
  EXPECT_TRUE(done.parts->empty());
}

TEST_F(TileResultTest, CorruptionFlipsTheLastByteOfEverySliceAndPartialOnTheWireOnly) {
  auto all = records(result(100, 200, {true, false}));
  ASSERT_EQ(all.size(), 2u);
  const struct {
    const ParRemoteChunk::Copy& copy;
    bool buffer;
    uint32_t index;
  } slices[] = {{output(), false, 1}, {out(), true, 0}};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(slices[k].buffer ? "named buffer" : "array");
    Bytes truth = copyBytes(slices[k].copy, 400, 400);
    Bytes wire = bytesOf(all[k]);
    ASSERT_EQ(wire.size(), truth.size());
    EXPECT_EQ(wire.back(), truth.back() ^ 1);
    wire.back() ^= 1;
    EXPECT_EQ(wire, truth);                 // only that bit
    EXPECT_EQ(all[k].hash, hashOf(truth));  // the hash and the cache keep the true bytes
    EXPECT_EQ(*cache_.getCachedSlice(
                  sliceCacheKey(fnv_, slices[k].buffer, slices[k].index, 400, 400), hashOf(truth)),
              truth);
    EXPECT_EQ(copyBytes(slices[k].copy, 400, 400), truth);  // and the copy is untouched
  }

  auto empty = records(result(2000, 2100, {true, false}));  // nothing to flip
  EXPECT_TRUE(empty[0].bytes.empty());
  EXPECT_EQ(empty[0].hash, 0u);

  // Two reductions of 4 bytes: the first partial of each has bit 6 of its
  // last byte flipped, on the wire only.
  build(std::string(kTokens) + " red=40:4 red=44:4");
  ParTile tile(42, 0, 10);
  ParLayout geometry = layout_;
  ASSERT_TRUE(setLaunchGeometry(geometry, 0, 10));
  const size_t sets = static_cast<size_t>(geometry.partialSets);
  ASSERT_GE(sets, 1u);
  const size_t strides[] = {static_cast<size_t>(layout_.reductionStride[0]),
                            static_cast<size_t>(layout_.reductionStride[1])};
  Bytes partials(sets * (strides[0] + strides[1]));
  for (size_t i = 0; i < partials.size(); ++i) partials[i] = static_cast<uint8_t>(i + 1);
  tile.partials = partials;
  const Bytes payload = tileResultPayload(*chunk_, fnv_, layout_, tile, cache_, {true, false});
  Done done = readDone(payload);
  ASSERT_TRUE(done.parts);
  Bytes expected = partials;
  expected[3] ^= 0x40;                      // the first reduction's first partial
  expected[sets * strides[0] + 3] ^= 0x40;  // the second's
  EXPECT_EQ(Bytes(done.parts->begin(), done.parts->end()), expected);
  EXPECT_EQ(*tile.partials, partials);
}

TEST_F(TileResultTest, ReportLinesNameArraySlicesOnly) {
  testing::CaptureStdout capture;
  auto all = records(result(100, 200, {false, true}));
  std::string out = capture.finish();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(out, "otd: cache: " + std::to_string(fnv_) + ":0:1:400:400 written at " +
                     std::to_string(static_cast<int64_t>(all[0].hash)) + "\n");
  testing::CaptureStdout quiet;
  result(100, 200);
  EXPECT_EQ(quiet.finish(), "");
}

TEST_F(TileResultTest, TheTestCorruptionSwitchIsReadOncePerProcess) {
  EXPECT_EXIT(
      {
        setenv("OTD_TEST_CORRUPT", "1", 1);
        const bool first = resultHooks().corrupt;
        unsetenv("OTD_TEST_CORRUPT");
        std::exit(first && resultHooks().corrupt ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("OTD_TEST_CORRUPT");
        const bool first = resultHooks().corrupt;
        setenv("OTD_TEST_CORRUPT", "1", 1);
        std::exit(!first && !resultHooks().corrupt ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("OT_PAR_REPORT", "2", 1);
        const bool on = resultHooks().report;
        setenv("OT_PAR_REPORT", "1", 1);
        std::exit(on && !resultHooks().report ? 0 : 1);  // read at each call
      },
      ::testing::ExitedWithCode(0), "");
}

// Layouts changed after the chunk accepted them: the slices still come
// from inside the copies, or are empty.
TEST_F(TileResultTest, ALayoutLargerThanTheCopyIsReadOnlyToTheCopysEnd) {
  layout_.arrayBytes[1] = int64_t{1} << 40;
  layout_.globalBytes[0] = int64_t{1} << 40;
  auto all = records(result(0, int64_t{1} << 30));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].end, 1024);
  EXPECT_EQ(bytesOf(all[0]), copyBytes(output(), 0, 4096));
  EXPECT_EQ(all[1].end, 256);
}

TEST_F(TileResultTest, ALayoutThatNamesNoCopyGivesEmptyRecords) {
  layout_.arrayPtrOffset[1] = 16;  // a slot holding no copy's address
  layout_.globalAddress[0] += 4;   // inside the copy, but not its start
  auto all = records(result(0, 100));
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) {
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.end, 0);
    EXPECT_TRUE(r.bytes.empty());
  }
  layout_.arrayPtrOffset[1] = 44;  // a slot past the record's end
  EXPECT_TRUE(records(result(0, 100))[0].bytes.empty());
  EXPECT_EQ(cache_.heldBytes(), 0);
}

TEST_F(TileResultTest, ElementSizeZeroAndItemsAtTheEndsOfTheRangeGiveEmptyRecords) {
  layout_.arrayElemSize[1] = 0;
  EXPECT_TRUE(records(result(0, 100))[0].bytes.empty());
  build(kTokens);
  for (auto [lo, hi] : {std::pair{INT64_MAX - 1, INT64_MAX}, std::pair{INT64_MIN, INT64_MIN + 1}}) {
    auto all = records(result(lo, hi));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].bytes.empty());
    EXPECT_TRUE(all[1].bytes.empty());
  }
}

}  // namespace
}  // namespace ot::tile_result_test
