// A block's tiles on their way to the fake daemon: the daemon's depth caps
// the tiles in flight; a slice goes held when the daemon holds its content
// under its key (the same bytes twice), present when one byte changed or
// when a missed tile is sent again; the exact TILE payload; the held-slice
// key and hash texts; and the upload time a fully held tile saves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "protocol/tile_messages.h"
#include "protocol/tile_records.h"
#include "remote/held_slices.h"
#include "remote/tests/block_fixture.h"
#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

using testing::Block;
using testing::Bytes;
using testing::CaptureStdout;
using testing::join;
using testing::le32;
using testing::le64;
using testing::linesStarting;
using testing::nextResult;

using TileTest = testing::BlockTest;

// A TILE's slice records, in order.
std::vector<SliceRecord> records(const Tile& tile) {
  std::vector<SliceRecord> out;
  if (!tile.slices) return out;
  ByteCursor cursor(*tile.slices);
  while (!cursor.atEnd()) {
    std::optional<SliceRecord> record = readSliceRecord(cursor);
    if (!record) break;
    out.push_back(*record);
  }
  return out;
}

std::vector<bool> presence(const Tile& tile) {
  std::vector<bool> out;
  for (const SliceRecord& r : records(tile)) out.push_back(r.present);
  return out;
}

uint64_t hashOf(const std::vector<int32_t>& v, int64_t first, int64_t end) {
  auto bytes = testing::bytesOf(v, first, end);
  return contentHash(bytes.data(), bytes.size());
}

TEST_F(TileTest, TheDaemonsDepthCapsTheTilesInFlight) {
  auto worker = connect();
  Block b(128);
  ASSERT_TRUE(prepare(*worker, b, 32));
  std::vector<std::shared_ptr<ParTile>> tiles;
  for (int64_t t = 0; t < 4; ++t) tiles.push_back(std::make_shared<ParTile>(t, t * 32, t * 32 + 32));
  for (int t = 0; t < 3; ++t) {
    ASSERT_TRUE(worker->issueTile(tiles[t], *b.block, b.text, &b.layout)) << t;
    ASSERT_TRUE(receivedTile());
  }
  EXPECT_FALSE(worker->issueTile(tiles[3], *b.block, b.text, &b.layout)) << "depth 3";
  EXPECT_FALSE(daemon.control().receive(100)) << "nothing sent past the depth";
  EXPECT_EQ(tiles[3]->worker, nullptr);

  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, 0, 0, 32)));
  EXPECT_EQ(nextResult(*worker), tiles[0]);
  EXPECT_TRUE(worker->issueTile(tiles[3], *b.block, b.text, &b.layout)) << "room again";
  ASSERT_TRUE(receivedTile());
  EXPECT_EQ(RemoteWorkerAccess::tilesInFlight(*worker), 3);
}

// DEPTH is taken within the protocol's bounds, 1 to 3: a daemon that said 0
// would have every tile refused and the driver stall with nothing back.
TEST_F(TileTest, TheDaemonsDepthIsTakenBetweenOneAndThree) {
  const struct {
    uint32_t said;
    int32_t taken;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {9, 3}, {UINT32_MAX, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    Hello hello = testing::daemonHello();
    hello.depth = c.said;
    auto worker = connect(hello);
    EXPECT_EQ(worker->depth(), c.taken);
    Block b(128);
    ASSERT_TRUE(prepare(*worker, b, 32));
    for (int64_t t = 0; t < c.taken; ++t) {
      ASSERT_TRUE(issueAndReceive(*worker, b, std::make_shared<ParTile>(t, t * 32, t * 32 + 32)))
          << t;
    }
    EXPECT_FALSE(worker->issueTile(std::make_shared<ParTile>(3, 96, 128), *b.block, b.text,
                                   &b.layout));
    EXPECT_FALSE(worker->isLost());
  }
}

// A daemon gone between tiles: the control link that a failed send closed
// fails the worker at the next tile, and a results link that ended fails it
// at the next poll even with no tile in flight, so the program learns of it
// and gets the tiles back, rather than being refused for ever.
TEST_F(TileTest, ALinkThatClosedBetweenTilesFailsTheWorker) {
  const struct {
    const char* closed;
    bool control;
    std::string line;
  } cases[] = {
      {"the control link, by a failed send", true, "par: remote 127.0.0.1: lost the connection"},
      {"the results link, by the daemon", false, "par: remote 127.0.0.1: lost the results link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closed);
    auto worker = connect();
    Block b(128);
    ASSERT_TRUE(prepare(*worker, b, 32));
    auto first = std::make_shared<ParTile>(0, 0, 32);
    ASSERT_TRUE(issueAndReceive(*worker, b, first));
    ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, 0, 0, 32)));
    ASSERT_EQ(nextResult(*worker), first);

    CaptureStdout capture;
    auto next = std::make_shared<ParTile>(1, 32, 64);
    if (c.control) {
      closeStream(*RemoteWorkerAccess::controlLink(*worker));
      EXPECT_FALSE(worker->issueTile(next, *b.block, b.text, &b.layout));
    } else {
      daemon.results().close();
      ASSERT_TRUE(streamWaitReadable(*RemoteWorkerAccess::resultsLink(*worker), 5000));
      EXPECT_EQ(worker->pollTile(), nullptr);
    }
    EXPECT_TRUE(worker->isLost());
    EXPECT_EQ(linesStarting(capture.finish()), std::vector<std::string>{c.line});
    EXPECT_EQ(next->worker, nullptr) << "the tile was not taken";
    EXPECT_FALSE(worker->issueTile(next, *b.block, b.text, &b.layout));
    EXPECT_EQ(worker->pollTile(), nullptr);
  }
}

TEST_F(TileTest, TheSameContentGoesHeldAChangedByteAndAResendGoPresent) {
  setenv("OT_PAR_REPORT", "2", 1);
  auto worker = connect();
  Block b(64);
  ASSERT_TRUE(prepare(*worker, b, 32));

  // First sight: x and y present; the result y comes back and is held too.
  auto first = std::make_shared<ParTile>(0, 0, 32);
  ASSERT_TRUE(worker->issueTile(first, *b.block, b.text, &b.layout));
  std::optional<Tile> sent = receivedTile();
  ASSERT_TRUE(sent);
  EXPECT_EQ(presence(*sent), (std::vector<bool>{true, true}));
  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, 0, 0, 32)));
  ASSERT_EQ(nextResult(*worker), first);

  // The same range again: both held, no bytes, the hashes of what is there.
  CaptureStdout capture;
  auto again = std::make_shared<ParTile>(1, 0, 32);
  ASSERT_TRUE(worker->issueTile(again, *b.block, b.text, &b.layout));
  sent = receivedTile();
  ASSERT_TRUE(sent);
  std::vector<SliceRecord> held = records(*sent);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(presence(*sent), (std::vector<bool>{false, false}));
  EXPECT_EQ(held[0].hash, hashOf(b.arrays->x, 0, 32));
  EXPECT_EQ(held[1].hash, hashOf(b.arrays->y, 0, 32));
  EXPECT_EQ(held[1].offset, 0u);
  EXPECT_EQ(held[1].length, 128u);
  EXPECT_EQ(sent->slices->size(), 2 * kSliceRecordHeadBytes) << "25 bytes a held slice";
  EXPECT_EQ(linesStarting(capture.finish()),
            (std::vector<std::string>{
                "par: remote 127.0.0.1: slice 0:0:0:128 held at " +
                    std::to_string(static_cast<int64_t>(held[0].hash)) + ", not sent",
                "par: remote 127.0.0.1: slice 0:1:0:128 held at " +
                    std::to_string(static_cast<int64_t>(held[1].hash)) + ", not sent"}));

  // Its result leaves y as it was (scale 0), so y's content is still the
  // one held. Until it is in, the same range is not sent again: y is written.
  auto changed = std::make_shared<ParTile>(2, 0, 32);
  EXPECT_FALSE(worker->issueTile(changed, *b.block, b.text, &b.layout));
  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 0, 1, 0, 32)));
  ASSERT_EQ(nextResult(*worker), again);

  // One changed byte of x: x present with its new bytes, y still held.
  reinterpret_cast<uint8_t*>(b.arrays->x.data())[13] ^= 0x40;
  ASSERT_TRUE(worker->issueTile(changed, *b.block, b.text, &b.layout));
  sent = receivedTile();
  ASSERT_TRUE(sent);
  EXPECT_EQ(presence(*sent), (std::vector<bool>{true, false}));
  const auto xBytes = testing::bytesOf(b.arrays->x, 0, 32);
  EXPECT_EQ(Bytes(records(*sent)[0].bytes.begin(), records(*sent)[0].bytes.end()),
            Bytes(xBytes.begin(), xBytes.end()));
  const uint64_t changedX = records(*sent)[0].hash;
  EXPECT_EQ(changedX, hashOf(b.arrays->x, 0, 32));
  EXPECT_EQ(RemoteWorkerAccess::counters(*worker).slicesHeld, 3);
  EXPECT_EQ(RemoteWorkerAccess::counters(*worker).slicesSent, 3);

  // A MISS sends the tile again at once with every slice present, its
  // hashes those taken when it was first sent.
  CaptureStdout missed;
  ASSERT_TRUE(daemon.sendDone(doneMissPayload(2)));
  EXPECT_EQ(nextResult(*worker), nullptr);
  sent = receivedTile();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->index, 2);
  EXPECT_EQ(presence(*sent), (std::vector<bool>{true, true}));
  EXPECT_EQ(records(*sent)[0].hash, changedX);
  EXPECT_EQ(records(*sent)[1].hash, held[1].hash);
  EXPECT_EQ(RemoteWorkerAccess::tilesInFlight(*worker), 1) << "the resend replaces the tile";
  EXPECT_EQ(linesStarting(missed.finish()),
            std::vector<std::string>{
                "par: remote 127.0.0.1: tile 2 sent again, its slices gone from the daemon's cache"});
}

TEST_F(TileTest, TheTilePayloadIsExact) {
  auto worker = connect();
  Block b(4);  // x = 0 1 2 3, y = 1 1 1 1
  ASSERT_TRUE(prepare(*worker, b, 4));
  auto tile = std::make_shared<ParTile>(5, 1, 3);
  ASSERT_TRUE(worker->issueTile(tile, *b.block, b.text, &b.layout));
  ASSERT_TRUE(receivedTile());
  const Bytes x = {1, 0, 0, 0, 2, 0, 0, 0};
  const Bytes y = {1, 0, 0, 0, 1, 0, 0, 0};
  const uint64_t hx = contentHash(x.data(), x.size());
  const uint64_t hy = contentHash(y.data(), y.size());
  const Bytes present = join({le64(4), le64(8), le64(hx), Bytes{1}, le32(8), x,
                              le64(4), le64(8), le64(hy), Bytes{1}, le32(8), y});
  EXPECT_EQ(*lastTile,
            testing::PayloadBuilder().u64("INDEX", 5).u64("LO", 1).u64("HI", 3).field("SLICES", present).bytes());

  // The same tile once more, once the first is in (its result leaves y as
  // it was): both held, 25 bytes each.
  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 0, 5, 1, 3)));
  ASSERT_EQ(nextResult(*worker), tile);
  ASSERT_TRUE(worker->issueTile(std::make_shared<ParTile>(6, 1, 3), *b.block, b.text, &b.layout));
  ASSERT_TRUE(receivedTile());
  const Bytes held = join({le64(4), le64(8), le64(hx), Bytes{0}, le64(4), le64(8), le64(hy), Bytes{0}});
  EXPECT_EQ(*lastTile,
            testing::PayloadBuilder().u64("INDEX", 6).u64("LO", 1).u64("HI", 3).field("SLICES", held).bytes());
}

// y written with a halo of one element below each item: the second tile's
// slice of y starts at y[31], which the first tile writes. It is costed (and
// hashed) before the first tile's result, refused while the first is in
// flight, and sent once that result is in, with y's bytes as they are then
// and their hash, not the one taken at costing time.
TEST_F(TileTest, ATileWhoseWrittenSliceOverlapsOneInFlightWaitsAndGoesWithTheBytesOfThen) {
  auto worker = connect();
  ASSERT_GT(worker->uploadRate(), 0);
  Block b(testing::testSource("// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:-1:1 ops=2"),
          64);
  ASSERT_TRUE(prepare(*worker, b, 32));
  auto first = std::make_shared<ParTile>(0, 0, 32);
  auto second = std::make_shared<ParTile>(1, 32, 64);
  ASSERT_TRUE(issueAndReceive(*worker, b, first));

  EXPECT_EQ(worker->cachedSavingsMicros(*second), 0);
  EXPECT_TRUE(second->hashesComputed);
  EXPECT_FALSE(worker->issueTile(second, *b.block, b.text, &b.layout));
  EXPECT_FALSE(daemon.control().receive(100)) << "sent while the first is in flight";
  EXPECT_EQ(second->worker, nullptr);

  // The first tile's result: y[0, 32) as the daemon made it.
  std::vector<int32_t> made(32);
  for (int32_t i = 0; i < 32; ++i) made[static_cast<size_t>(i)] = 100 + i;
  const std::span<const uint8_t> madeBytes = testing::bytesOf(made, 0, 32);
  Bytes slices;
  appendResultSliceRecord(slices, 0, 32, madeBytes, contentHash(madeBytes.data(), madeBytes.size()));
  ASSERT_TRUE(daemon.sendDone(doneResultPayload(0, slices, std::nullopt, 0)));
  ASSERT_EQ(nextResult(*worker), first);
  ASSERT_EQ(b.arrays->y[31], 131);

  ASSERT_TRUE(worker->issueTile(second, *b.block, b.text, &b.layout));
  std::optional<Tile> sent = receivedTile();
  ASSERT_TRUE(sent);
  std::vector<SliceRecord> sentRecords = records(*sent);
  ASSERT_EQ(sentRecords.size(), 2u);
  const SliceRecord& y = sentRecords[1];
  EXPECT_EQ(y.offset, 31u * 4);
  EXPECT_EQ(y.length, 33u * 4);
  ASSERT_TRUE(y.present);
  const auto yNow = testing::bytesOf(b.arrays->y, 31, 64);
  EXPECT_EQ(Bytes(y.bytes.begin(), y.bytes.end()), Bytes(yNow.begin(), yNow.end()));
  EXPECT_EQ(y.hash, hashOf(b.arrays->y, 31, 64)) << "the hash taken before the first result";
}

// Which bindings hold a tile back while its neighbour is in flight: a
// written array or named buffer whose slices reach the neighbour's; not
// one only read, nor one written an element per item.
TEST_F(TileTest, OnlyAWrittenSliceThatReachesTheNeighboursHoldsATileBack) {
  const struct {
    const char* name;
    const char* header;
    bool gWritten;
    bool waits;
  } cases[] = {
      {"y reaching back", "// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:-1:1 ops=2", false,
       true},
      {"g written, reaching back",
       "// par size=64 buf=24:0:4 buf=32:1:4 glob=g:4 fp=0:1:0:1 fp=1:1:0:1 gfp=g:1:-1:1 ops=2", true,
       true},
      {"g only read, reaching back",
       "// par size=64 buf=24:0:4 buf=32:1:4 glob=g:4 fp=0:1:0:1 fp=1:1:0:1 gfp=g:1:-1:1 ops=2",
       false, false},
      {"g written, an element per item",
       "// par size=64 buf=24:0:4 buf=32:1:4 glob=g:4 fp=0:1:0:1 fp=1:1:0:1 gfp=g:1:0:1 ops=2", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = connect();
    Block b(testing::testSource(c.header), 64, 3, 0, 64);
    b.arrays->gReadOnly = !c.gWritten;
    std::optional<ParLayout> layout = buildLayout(*b.block, b.text, 0, 64, 0, 64);
    ASSERT_TRUE(layout);
    b.layout = *layout;
    ASSERT_TRUE(prepare(*worker, b, 32));
    ASSERT_TRUE(issueAndReceive(*worker, b, std::make_shared<ParTile>(0, 0, 32)));
    auto second = std::make_shared<ParTile>(1, 32, 64);
    EXPECT_EQ(worker->issueTile(second, *b.block, b.text, &b.layout), !c.waits);
    EXPECT_EQ(daemon.control().receive(100).has_value(), !c.waits);
  }
}

TEST(HeldSliceTexts, KeyAndHashAreDecimalWithTheHashSigned) {
  EXPECT_EQ(heldSliceKeyText({1, 2, 4096, 1024}), "1:2:4096:1024");
  EXPECT_EQ(heldSliceKeyText({0, 0, 0, 0}), "0:0:0:0");
  EXPECT_EQ(sliceHashText(~uint64_t{0}), "-1");
  EXPECT_EQ(sliceHashText(uint64_t{1} << 63), "-9223372036854775808");
  EXPECT_EQ(sliceHashText(42), "42");

  HeldSlices held;
  held.note({1, 2, 4096, 1024}, ~uint64_t{0});
  EXPECT_TRUE(held.holds({1, 2, 4096, 1024}, ~uint64_t{0}));
  EXPECT_FALSE(held.holds({1, 2, 4096, 1024}, 0)) << "another content";
  for (const HeldSliceKey& other :
       {HeldSliceKey{0, 2, 4096, 1024}, HeldSliceKey{1, 3, 4096, 1024},
        HeldSliceKey{1, 2, 0, 1024}, HeldSliceKey{1, 2, 4096, 1023}}) {
    EXPECT_FALSE(held.holds(other, ~uint64_t{0})) << heldSliceKeyText(other);
  }
  held.note({1, 2, 4096, 1024}, 7);
  EXPECT_EQ(held.size(), 1u) << "a key holds one content";
  EXPECT_TRUE(held.holds({1, 2, 4096, 1024}, 7));
}

TEST_F(TileTest, AFullyHeldTileSavesItsUploadTime) {
  auto worker = connect();
  // 3 MiB of slices per tile: x and y, 1.5 MiB each.
  constexpr int64_t kItems = 393'216;
  Block b(kItems);
  RemoteWorkerAccess::setLinkFigures(*worker, 500, 1000);
  ASSERT_TRUE(prepare(*worker, b, kItems));
  auto first = std::make_shared<ParTile>(0, 0, kItems);
  EXPECT_EQ(worker->cachedSavingsMicros(*first), 0) << "nothing held yet";
  EXPECT_TRUE(first->hashesComputed);
  ASSERT_TRUE(worker->issueTile(first, *b.block, b.text, &b.layout));
  ASSERT_TRUE(receivedTile());
  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, 0, 0, kItems)));
  ASSERT_EQ(nextResult(*worker), first);

  auto again = std::make_shared<ParTile>(1, 0, kItems);
  EXPECT_EQ(worker->cachedSavingsMicros(*again), 3145) << "3 MiB at 1000 bytes a microsecond";
  b.arrays->x[kItems - 1] += 1;
  auto changed = std::make_shared<ParTile>(2, 0, kItems);
  EXPECT_EQ(worker->cachedSavingsMicros(*changed), 0) << "one slice not held";
}

TEST_F(TileTest, AWorkerThatDidNotStartTheBlockSavesNothingAndReadsNoneOfIt) {
  auto worker = connect();
  RemoteWorkerAccess::setLinkFigures(*worker, 500, 1000);
  auto b = std::make_unique<Block>(64);
  ASSERT_FALSE(prepare(*worker, *b, 64, {}, {.taken = 0}));
  b.reset();  // a driver goes on to another worker, with no endBlock here
  ParTile tile(0, 0, 64);
  EXPECT_EQ(worker->cachedSavingsMicros(tile), 0);
  EXPECT_FALSE(tile.hashesComputed) << "nothing of the freed block is read";
}

}  // namespace
}  // namespace ot
