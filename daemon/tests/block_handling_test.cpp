// HOLDS, PREPARE/NEED/DATA/ANSWER, TILE/DONE and FINISH against a daemon in
// this process over fake GPU workers that run the block's CPU body on the
// daemon's copies: results equal to the CPU's, whole arrays and slices from
// the cache, MISS and REFUSED, device memory at PREPARE, blocks that write
// an array whole declined at HOLDS and PREPARE, GPU ownership and
// the nimby window, the die-after hook, a lost GPU, a stuck tile, a program
// that leaves with tiles in flight, FINISH flushing finished tiles, a
// PREPARE over a running block, and the session queue's bound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "daemon/blocks/spare_frame_buffers.h"
#include "daemon/testing/table_block.h"
#include "daemon/tiles/tile_watch.h"
#include "daemon/tests/daemon_fixture.h"
#include "protocol/block_messages.h"
#include "protocol/heartbeat.h"
#include "protocol/tile_records.h"
#include "runtime/base/host_facts.h"

namespace ot {
namespace {

using testing::Bytes;
using testing::OfferedBlock;
using testing::ProgramLinks;
using testing::TableBlock;
using testing::testTag;
using Clock = std::chrono::steady_clock;

class BlockTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    gpu().setTileBody(TableBlock::fakeDevice());
  }
  void TearDown() override {
    for (const char* name : {"OTD_VRAM_FREE_MB", "OT_PAR_DIE_AFTER"}) unsetenv(name);
    DaemonTest::TearDown();
  }

  // Sends TILEs over [lo, hi) in pieces of `tile` items and writes each
  // DONE's results back; the DONE bodies in arrival order.
  std::vector<Bytes> runTiles(ProgramLinks& links, const OfferedBlock& block, int64_t tile,
                              bool held = false) {
    std::vector<Bytes> dones;
    int64_t index = 0;
    for (int64_t lo = 0; lo < block.items(); lo += tile, ++index) {
      EXPECT_TRUE(links.control->send(FrameKind::Tile,
                                      block.tile(index, lo, std::min(lo + tile, block.items()), held)));
    }
    for (int64_t i = 0; i < index; ++i) {
      std::optional<Bytes> done = links.nextDone();
      if (!done) {
        ADD_FAILURE() << "no DONE for tile " << i;
        break;
      }
      if (readDone(*done).refused == 0 && readDone(*done).miss == 0) {
        EXPECT_TRUE(block.applyResult(*done));
      }
      dones.push_back(std::move(*done));
    }
    return dones;
  }

  // Starts the daemon, connects a program (links_) and makes a block of n
  // items (block_, offered_).
  void begin(int64_t n) {
    start();
    links_ = program();
    ASSERT_TRUE(links_);
    block_ = std::make_unique<TableBlock>(n, testTag());
    offered_ = std::make_unique<OfferedBlock>(*block_, n);
    ASSERT_TRUE(offered_->valid());
  }

  // Polls the condition for up to 5 s.
  template <class Condition>
  static bool eventually(Condition condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Starts the daemon; a program runs a block of n items in TILEs of
  // tileItems (begin), finishes it and leaves.
  void runABlockAndLeave(int64_t n, int64_t tileItems) {
    ASSERT_NO_FATAL_FAILURE(begin(n));
    ASSERT_EQ(testing::prepareBlock(*links_, *offered_, tileItems), 1);
    runTiles(*links_, *offered_, tileItems);
    ASSERT_EQ(block_->y(), block_->expectedY());
    ASSERT_TRUE(links_->control->send(FrameKind::Finish));
    links_->control->close();
    links_.reset();
  }

  // True when nothing arrives on the results link within the time.
  static bool noDone(ProgramLinks& links, int32_t ms = 300) { return !links.nextDone(ms); }

  std::optional<ProgramLinks> links_;
  std::unique_ptr<TableBlock> block_;
  std::unique_ptr<OfferedBlock> offered_;
};

TEST_F(BlockTest, TilesComeBackAsTheCpuComputesThemAndFinishReportsTheCache) {
  ASSERT_NO_FATAL_FAILURE(begin(10000));
  ASSERT_TRUE(offered_->valid());
  ASSERT_TRUE(links_->control->send(FrameKind::Holds, offered_->holds()));
  auto answer = links_->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 1);

  ASSERT_TRUE(links_->control->send(FrameKind::Prepare, offered_->prepare(3000)));
  auto need = links_->expect(FrameKind::Need);
  ASSERT_TRUE(need);
  ASSERT_EQ(readNeedList(*need).size(), 1u) << "the whole table, which the cache lacks";
  EXPECT_EQ(readNeedList(*need)[0].index, 1u);
  ASSERT_TRUE(links_->control->send(FrameKind::Data, offered_->data(*need)));
  answer = links_->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 1);
  EXPECT_EQ(gpu().preparedTileItems(), 3000);

  std::vector<Bytes> dones = runTiles(*links_, *offered_, 3000);
  ASSERT_EQ(dones.size(), 4u);
  EXPECT_EQ(block_->y(), block_->expectedY());
  std::vector<int64_t> indexes;
  for (const Bytes& done : dones) indexes.push_back(readDone(done).index);
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1, 2, 3}));
  ASSERT_TRUE(links_->control->send(FrameKind::Finish));
  auto pong = links_->ping();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->queued, 0u);
  links_->control->close();

  std::vector<std::string> seen = lines();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "otd: a program connected");
  EXPECT_EQ(seen[1], "otd: tbl taken");
  // 64 table bytes and 2 x 40000 slice bytes came over the link.
  EXPECT_TRUE(std::regex_match(seen[2], std::regex("otd: tbl: 0 slice\\(s\\) from the cache \\(0 KB\\), "
                                                   "78 KB received; cache holds [0-9]+ MB of [0-9]+")))
      << seen[2];
  EXPECT_EQ(seen.back(), "otd: the program went away");
}

// The same block again on the same link: the source by hash alone, the
// table from the cache (an empty NEED), and every slice held, x as it was
// sent and y as the daemon sent it back.
TEST_F(BlockTest, ASecondRunTakesEverythingFromTheCache) {
  ASSERT_NO_FATAL_FAILURE(begin(8192));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 4096), 1);
  runTiles(*links_, *offered_, 4096);
  ASSERT_TRUE(links_->control->send(FrameKind::Finish));

  ASSERT_TRUE(links_->control->send(FrameKind::Prepare, offered_->prepare(4096, false)));
  auto need = links_->expect(FrameKind::Need);
  ASSERT_TRUE(need);
  EXPECT_TRUE(readNeedList(*need).empty());
  ASSERT_TRUE(links_->control->send(FrameKind::Data));  // no ARRAYS at all
  auto answer = links_->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 1);
  std::vector<Bytes> dones = runTiles(*links_, *offered_, 4096, true);
  ASSERT_EQ(dones.size(), 2u);
  for (const Bytes& done : dones) EXPECT_EQ(readDone(done).miss, 0);
  std::vector<float> twice = block_->expectedY();
  TableBlock reference(8192, "reference");
  reference.y() = twice;
  reference.body(reference.argsBase(), 0, 8192);
  EXPECT_EQ(block_->y(), reference.y());
  ASSERT_TRUE(links_->control->send(FrameKind::Finish));
  links_->control->close();
  std::vector<std::string> seen = lines();
  // 1 table + 2 tiles x 2 slices from the cache: 64 + 65536 bytes.
  const std::regex summary(
      "otd: tbl: 5 slice\\(s\\) from the cache \\(64 KB\\), 0 KB received; cache holds [0-9]+ MB "
      "of 1024");
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [&](const std::string& line) { return std::regex_match(line, summary); }));
}

// The same with tiles large enough that their received slices are stored
// while the next frame is read: y's result, which the daemon sends back
// once the tile ran, is what the cache keeps under y's key, not the y that
// came in with the tile.
TEST_F(BlockTest, ASecondRunOfLargeTilesFindsTheResultsTheDaemonSentBack) {
  constexpr int64_t kTile = 65536;  // x and y: 256 KiB each
  ASSERT_NO_FATAL_FAILURE(begin(8 * kTile));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, kTile), 1);
  runTiles(*links_, *offered_, kTile);
  ASSERT_TRUE(links_->control->send(FrameKind::Finish));

  ASSERT_TRUE(links_->control->send(FrameKind::Prepare, offered_->prepare(kTile, false)));
  auto need = links_->expect(FrameKind::Need);
  ASSERT_TRUE(need);
  ASSERT_TRUE(links_->control->send(FrameKind::Data, offered_->data(*need)));
  auto answer = links_->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 1);
  std::vector<Bytes> dones = runTiles(*links_, *offered_, kTile, true);
  ASSERT_EQ(dones.size(), 8u);
  for (const Bytes& done : dones) {
    EXPECT_EQ(readDone(done).miss, 0) << "tile " << readDone(done).index;
  }
  ASSERT_TRUE(links_->control->send(FrameKind::Finish));
  links_->control->close();
  lines();
}

// A large tile's slices named held by the very next frame, while the first
// tile is still in flight: they are found, though they were stored while
// that frame was read.
TEST_F(BlockTest, SlicesOfALargeTileAreFoundByTheNextFrame) {
  constexpr int64_t kTile = 65536;  // x and y: 256 KiB each
  ASSERT_NO_FATAL_FAILURE(begin(kTile));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, kTile), 1);
  gpu().holdCompletion();
  for (int64_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(2 * i, 0, kTile)));
    ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(2 * i + 1, 0, kTile, true)));
  }
  // Every TILE was read (no result replaced y's slice yet) once PONG comes.
  ASSERT_TRUE(links_->ping());
  gpu().releaseCompletion();
  for (int i = 0; i < 16; ++i) {
    std::optional<Bytes> done = links_->nextDone();
    ASSERT_TRUE(done) << "DONE " << i;
    EXPECT_EQ(readDone(*done).miss, 0) << "tile " << readDone(*done).index;
    EXPECT_EQ(readDone(*done).refused, 0) << "tile " << readDone(*done).index;
  }
  links_->control->close();
  lines();
}

// A program's block of large tiles, then another program's block of the
// same shape (its own source, so no slice of the first is its) whose TILEs
// carry every slice empty: the second block runs in the first one's
// memory (its copies from the pool, its frames in the spare buffers), and
// every item of its results is 0, as in fresh memory; no byte of the first
// program's reaches it.
TEST_F(BlockTest, EmptySlicesAfterAnotherProgramsBlockOfTheSameShapeReadAsZeros) {
  constexpr int64_t kTile = int64_t{1} << 20;  // x and y: 4 MiB each
  ASSERT_NO_FATAL_FAILURE(runABlockAndLeave(2 * kTile, kTile));
  ASSERT_TRUE(eventually([&] {
    return daemonState().blockCopies.idleCount() > 0 && daemonState().spareFrameBuffers.keptCount() > 0;
  })) << "the first block's memory went back to be reused";

  std::optional<ProgramLinks> second = program();
  ASSERT_TRUE(second);
  TableBlock block(2 * kTile, testTag() + " second");
  OfferedBlock offered(block, 2 * kTile);
  ASSERT_TRUE(offered.valid());
  ASSERT_EQ(testing::prepareBlock(*second, offered, kTile), 1);
  for (int64_t index = 0; index < 2; ++index) {
    const int64_t lo = index * kTile;
    Bytes tile = beginTile(index, lo, lo + kTile, 2 * (kSliceRecordHeadBytes + sizeof(uint32_t)));
    const uint64_t offset = static_cast<uint64_t>(lo) * sizeof(float);
    appendPresentSlice(tile, offset, 0, {});  // x
    appendPresentSlice(tile, offset, 0, {});  // y
    finishTile(tile);
    ASSERT_TRUE(second->control->send(FrameKind::Tile, tile));
  }
  for (int64_t i = 0; i < 2; ++i) {
    std::optional<Bytes> done = second->nextDone();
    ASSERT_TRUE(done) << "DONE " << i;
    ASSERT_EQ(readDone(*done).refused, 0);
    ASSERT_TRUE(offered.applyResult(*done));
  }
  const int64_t nonZero = std::count_if(block.y().begin(), block.y().end(), [](float v) { return v != 0; });
  EXPECT_EQ(nonZero, 0) << "items of the second block with another program's bytes";
  second->control->close();
  lines();
}

// A program's block of large TILEs leaves its link's two frame buffers,
// each of a TILE, to the spares; another program's block of TILEs as large
// takes them (its link's buffer has less memory than its TILEs), so its
// TILEs land in memory the first link wrote, not in fresh pages. A row per
// block size: TILEs of 8 MiB in arrays of 16 MiB in all, and in arrays of
// 64 MiB, whose longest possible TILE (tileFrameMax, the whole arrays) is
// more than a spare may hold while each TILE sent fits one.
class SpareFrameBufferTest : public BlockTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(SpareFrameBufferTest, AnotherProgramsLargeTilesTakeTheSpareFrameBuffers) {
  constexpr int64_t kTile = int64_t{1} << 20;  // x and y: 4 MiB each a TILE
  constexpr size_t kTileSliceBytes = 2 * kTile * sizeof(float);
  const int64_t items = GetParam() * kTile;
  ASSERT_NO_FATAL_FAILURE(runABlockAndLeave(items, kTile));
  const SpareFrameBuffers& spares = daemonState().spareFrameBuffers;
  ASSERT_TRUE(eventually([&] { return spares.keptCount() == SpareFrameBuffers::kKept; }))
      << "the first link's buffers went to the spares";
  ASSERT_GE(spares.keptBytes(), SpareFrameBuffers::kKept * kTileSliceBytes);

  std::optional<ProgramLinks> second = program();
  ASSERT_TRUE(second);
  TableBlock block(items, testTag() + " second");
  OfferedBlock offered(block, items);
  ASSERT_TRUE(offered.valid());
  ASSERT_EQ(testing::prepareBlock(*second, offered, kTile), 1);
  runTiles(*second, offered, kTile);
  EXPECT_EQ(block.y(), block.expectedY());
  // The last DONE follows the reading of the last TILE, which the link
  // reads only once it is done with the frame before.
  EXPECT_LT(spares.keptBytes(), kTileSliceBytes) << "a spare of a TILE's memory was left unused";
  second->control->close();
  lines();
}

INSTANTIATE_TEST_SUITE_P(TilesInArraysOf, SpareFrameBufferTest, ::testing::Values(2, 8),
                         [](const ::testing::TestParamInfo<int64_t>& row) {
                           return std::to_string(row.param * 8) + "MiB";
                         });

TEST_F(BlockTest, AHeldSliceTheDaemonLacksIsAMissThenTheFullTileRuns) {
  ASSERT_NO_FATAL_FAILURE(begin(4096));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 4096), 1);
  ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(0, 0, 4096, true)));
  auto done = links_->nextDone();
  ASSERT_TRUE(done);
  EXPECT_EQ(readDone(*done).index, 0);
  EXPECT_EQ(readDone(*done).miss, 1);
  EXPECT_FALSE(readDone(*done).slices);
  runTiles(*links_, *offered_, 4096);
  EXPECT_EQ(block_->y(), block_->expectedY());
  links_->control->close();
  lines();
}

TEST_F(BlockTest, DeviceMemoryDeclinesTheBlockAtPrepareAndRefusesTilesPastIt) {
  setenv("OTD_VRAM_FREE_MB", "1", 1);
  ASSERT_NO_FATAL_FAILURE(begin(1 << 20));
  // 64 bytes + 3 tiles x 65536 items x 8 bytes = 1.5 MB: TAKEN 3.
  ASSERT_TRUE(links_->control->send(FrameKind::Prepare, offered_->prepare(65536)));
  auto need = links_->expect(FrameKind::Need);
  ASSERT_TRUE(need && links_->control->send(FrameKind::Data, offered_->data(*need)));
  auto answer = links_->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 3);
  EXPECT_EQ(readAnswer(*answer).needMb, 1u);
  EXPECT_EQ(readAnswer(*answer).freeMb, 1u);
  EXPECT_TRUE(links_->ping()->available) << "the GPUs were given back";

  // 3 x 32768 x 8 = 768 KB fits; with three in flight a fourth tile makes
  // 1 MB, which fits exactly, and a fifth 1.25 MB, which does not.
  gpu().holdCompletion();
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 32768), 1);
  for (int64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(i, i * 32768, (i + 1) * 32768)));
  }
  auto refused = links_->nextDone();
  ASSERT_TRUE(refused);
  EXPECT_EQ(readDone(*refused).index, 4);
  EXPECT_EQ(readDone(*refused).refused, 1);
  gpu().releaseCompletion();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(links_->nextDone());
  links_->control->close();
  std::vector<std::string> seen = lines();
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "otd: tbl: fake:gpu declines it: needs 1 MB of device memory, 1 MB free"),
            seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "otd: tbl: tile 4 refused: 1 MB in flight would not fit 1 MB free"),
            seen.end());
}

struct WorkerCase {
  const char* name;
  uint64_t firstFreeMb;  // 0: the worker cannot tell, which fits
  uint64_t secondFreeMb;
  bool firstPrepares;
  bool secondPrepares;
  uint8_t taken;
  int declinedLines;
  uint64_t freeMb;  // FREEMB of a TAKEN 3
};

class WorkerChoiceTable : public BlockTest, public ::testing::WithParamInterface<WorkerCase> {};

// The block needs 64 bytes and 3 tiles of 2^20 items x 8 bytes: 24 MB.
TEST_P(WorkerChoiceTable, AnswersForTheFirstWorkerThatFitsAndPrepares) {
  const WorkerCase& c = GetParam();
  gpus_.push_back(std::make_shared<FakeGpuWorker>("fake:second"));
  gpu(0).setDeviceMemory(uint64_t{8} << 30, c.firstFreeMb << 20);
  gpu(1).setDeviceMemory(uint64_t{8} << 30, c.secondFreeMb << 20);
  gpu(0).setPreparesBlock(c.firstPrepares);
  gpu(1).setPreparesBlock(c.secondPrepares);
  ASSERT_NO_FATAL_FAILURE(begin(1 << 22));
  EXPECT_EQ(testing::prepareBlock(*links_, *offered_, 1 << 20), c.taken);
  links_->control->close();
  std::vector<std::string> seen = lines();
  std::vector<std::string> declined;
  for (const std::string& line : seen) {
    if (line.find("declines it") != std::string::npos) declined.push_back(line);
  }
  EXPECT_EQ(static_cast<int>(declined.size()), c.declinedLines);
  if (c.taken == 3) {
    EXPECT_EQ(declined.back(), "otd: tbl: fake:second declines it: needs 24 MB of device memory, " +
                                   std::to_string(c.freeMb) + " MB free");
  }
}

// Blocks whose written arrays a tile's DONE would not bring back: y with
// no footprint, or the named buffer "marks" written with none. The daemon
// declines them at HOLDS, and at a PREPARE that came without one, before
// its worker (which would take anything) is asked; a buffer it only reads
// whole travels as before.
struct WholeWriteCase {
  const char* name;
  const char* tokens;
  bool marksReadOnly;
  bool taken;
};

const WholeWriteCase kWholeWrites[] = {
    {"y_written_whole", " size=48 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 ops=2", true, false},
    {"a_named_buffer_written_whole",
     " size=48 buf=24:0:4 buf=32:1:4 buf=40:2:4 glob=marks:4 fp=0:1:0:1 fp=2:1:0:1 ops=2", false,
     false},
    {"a_named_buffer_read_whole",
     " size=48 buf=24:0:4 buf=32:1:4 buf=40:2:4 glob=marks:4 fp=0:1:0:1 fp=2:1:0:1 ops=2", true,
     true},
};

class WholeWriteTable : public BlockTest, public ::testing::WithParamInterface<WholeWriteCase> {};

TEST_P(WholeWriteTable, IsDeclinedAtHoldsAndAtAPrepareWithoutOne) {
  const WholeWriteCase& c = GetParam();
  start();
  links_ = program();
  ASSERT_TRUE(links_);
  TableBlock block(4096, testTag(), "tbl", testing::kTableEntries, c.tokens);
  block.marksReadOnly = c.marksReadOnly;
  OfferedBlock offered(block, 4096);
  ASSERT_TRUE(offered.valid());
  ASSERT_TRUE(links_->control->send(FrameKind::Holds, offered.holds()));
  auto answer = links_->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, c.taken ? 1 : 0);
  // A program that never asked: a new source, so nothing of HOLDS is kept.
  TableBlock unasked(4096, testTag() + "-unasked", "tbl", testing::kTableEntries, c.tokens);
  unasked.marksReadOnly = c.marksReadOnly;
  OfferedBlock unaskedOffer(unasked, 4096);
  ASSERT_TRUE(unaskedOffer.valid());
  EXPECT_EQ(testing::prepareBlock(*links_, unaskedOffer, 1024), c.taken ? 1 : 0);
  EXPECT_EQ(gpu().preparedTileItems(), c.taken ? 1024 : 0) << "the worker prepared nothing";
  EXPECT_TRUE(links_->ping()->available) << "the GPUs were given back";
  links_->control->close();
  const std::vector<std::string> seen = lines();
  const bool holdsLine =
      std::find(seen.begin(), seen.end(),
                "otd: tbl declined (it writes an array whole, which no result brings back)") !=
      seen.end();
  const bool prepareLine =
      std::find(seen.begin(), seen.end(),
                "otd: tbl: declined, it writes an array whole, which no result brings back") !=
      seen.end();
  EXPECT_EQ(holdsLine, !c.taken) << ::testing::PrintToString(seen);
  EXPECT_EQ(prepareLine, !c.taken) << ::testing::PrintToString(seen);
}

INSTANTIATE_TEST_SUITE_P(Blocks, WholeWriteTable, ::testing::ValuesIn(kWholeWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockTest, TakenThreeCarriesTheLastShortWorkersFigures) {
  gpus_.push_back(std::make_shared<FakeGpuWorker>("fake:second"));
  gpu(0).setDeviceMemory(uint64_t{8} << 30, uint64_t{5} << 20);
  gpu(1).setDeviceMemory(uint64_t{8} << 30, uint64_t{7} << 20);
  ASSERT_NO_FATAL_FAILURE(begin(1 << 22));
  ASSERT_TRUE(links_->control->send(FrameKind::Prepare, offered_->prepare(1 << 20)));
  auto need = links_->expect(FrameKind::Need);
  ASSERT_TRUE(need && links_->control->send(FrameKind::Data, offered_->data(*need)));
  auto answer = links_->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 3);
  EXPECT_EQ(readAnswer(*answer).needMb, 24u);
  EXPECT_EQ(readAnswer(*answer).freeMb, 7u);
  links_->control->close();
  lines();
}

INSTANTIATE_TEST_SUITE_P(
    Workers, WorkerChoiceTable,
    ::testing::Values(
        WorkerCase{"first_short_second_fine", 5, 1024, true, true, 1, 1, 0},
        WorkerCase{"both_short", 5, 7, true, true, 3, 2, 7},
        WorkerCase{"a_worker_that_cannot_tell_fits", 0, 1024, true, true, 1, 0, 0},
        WorkerCase{"prepare_fails_on_both_without_a_line", 1024, 1024, false, false, 0, 0, 0},
        WorkerCase{"prepare_fails_on_the_first_only", 1024, 1024, false, true, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockTest, OwnershipAcrossProgramsAndTheNimbyWindow) {
  daemonState().timeouts.holdsGpuMs = 300;
  daemonState().timeouts.prepareGpuMs = 300;
  start();
  auto owner = program();
  auto other = program();
  ASSERT_TRUE(owner && other);
  TableBlock block(8192, testTag());
  OfferedBlock offered(block, 8192);
  EXPECT_EQ(owner->ping()->available, 1);
  ASSERT_EQ(testing::prepareBlock(*owner, offered, 4096), 1);
  EXPECT_EQ(owner->ping()->available, 1);
  EXPECT_EQ(other->ping()->available, 0);

  // The owner's own HOLDS is answered at once (not after the 300 ms wait for
  // the GPUs) and keeps the GPUs: the quickest of three, so a busy machine's
  // stall is not taken for the wait.
  auto quickest = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto sent = Clock::now();
    ASSERT_TRUE(owner->control->send(FrameKind::Holds, offered.holds()));
    EXPECT_EQ(readAnswer(*owner->expect(FrameKind::Answer)).taken, 1);
    quickest = std::min(quickest, Clock::now() - sent);
  }
  EXPECT_LT(quickest, std::chrono::milliseconds(250));
  EXPECT_EQ(other->ping()->available, 0);

  // The other program waits the (scaled) 20 s and 50 s, then hears busy.
  auto begun = Clock::now();
  ASSERT_TRUE(other->control->send(FrameKind::Holds, offered.holds()));
  EXPECT_EQ(readAnswer(*other->expect(FrameKind::Answer)).taken, 2);
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(280));
  EXPECT_EQ(testing::prepareBlock(*other, offered, 4096), 2);

  // FINISH gives the GPUs back: the other program's PREPARE is taken.
  ASSERT_TRUE(owner->control->send(FrameKind::Finish));
  EXPECT_EQ(testing::prepareBlock(*other, offered, 4096), 1);
  EXPECT_EQ(owner->ping()->available, 0);
  owner->control->close();
  other->control->close();
  std::vector<std::string> seen = lines();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "otd: tbl busy"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "otd: tbl: busy, another program has the GPUs"),
            seen.end());
}

// 12:00 is inside 08:00-17:00: HOLDS is declined at once without asking for
// the GPUs (another program owns them), PONG says unavailable everywhere,
// and PREPARE is not declined for it.
TEST_F(BlockTest, TheNimbyWindowDeclinesHoldsOnly) {
  DaemonState& state = daemonState();
  state.nimby = {true, 8 * 60, 17 * 60};
  state.clock.localTimeNow = [] { return std::optional<LocalTime>(LocalTime{2026, 1, 5, 1, 12, 0, 0}); };
  state.timeouts.holdsGpuMs = 5000;
  ASSERT_NO_FATAL_FAILURE(begin(8192));
  EXPECT_EQ(links_->ping()->available, 0);
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 4096), 1);
  auto other = program();
  ASSERT_TRUE(other);
  auto begun = Clock::now();
  ASSERT_TRUE(other->control->send(FrameKind::Holds, offered_->holds()));
  EXPECT_EQ(readAnswer(*other->expect(FrameKind::Answer)).taken, 0);
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(2)) << "not after the 5 s wait for the GPUs";
  EXPECT_EQ(links_->ping()->available, 0);
  links_->control->close();
  other->control->close();
  std::vector<std::string> seen = lines();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "otd: tbl declined (nimby)"), seen.end());
}

TEST_F(BlockTest, QueuedCountsPendingAndInFlightAndFinishKeepsThePending) {
  ASSERT_NO_FATAL_FAILURE(begin(8 * 4096));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 4096), 1);
  gpu().holdCompletion();
  for (int64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(i, i * 4096, (i + 1) * 4096)));
  }
  EXPECT_EQ(links_->ping()->queued, 5u);  // three in flight, two pending
  EXPECT_TRUE(noDone(*links_));
  gpu().completeTiles(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(links_->nextDone());
  // The two pending ones go in as the first three leave; they stay held.
  ASSERT_TRUE(eventually([&] { return gpu().issuedTiles() == 5; }));
  gpu().setRefusesTiles(true);
  ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(5, 5 * 4096, 6 * 4096)));
  EXPECT_EQ(links_->ping()->queued, 3u);
  ASSERT_TRUE(links_->control->send(FrameKind::Finish));
  // FINISH has begun (its cache report is out) with two tiles still on the
  // device: it waits for them.
  ASSERT_TRUE(capture_->waitFor("slice(s) from the cache", 10000));
  gpu().completeTiles(2);
  // FINISH sent the two that finished while it waited; the pending one stays.
  EXPECT_TRUE(links_->nextDone());
  EXPECT_TRUE(links_->nextDone());
  EXPECT_EQ(links_->ping()->queued, 1u);
  EXPECT_TRUE(noDone(*links_));
  links_->control->close();
  lines();
}

TEST_F(BlockTest, NoDoneBeforePrepareOrAfterFinish) {
  ASSERT_NO_FATAL_FAILURE(begin(4096));
  ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(0, 0, 4096)));
  ASSERT_TRUE(links_->control->send(FrameKind::Finish));  // no block: nothing at all
  EXPECT_TRUE(links_->ping());
  EXPECT_TRUE(noDone(*links_));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 4096), 1);
  ASSERT_TRUE(links_->control->send(FrameKind::Finish));
  ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(1, 0, 4096)));
  EXPECT_TRUE(links_->ping());
  EXPECT_TRUE(noDone(*links_));
  links_->control->close();
  std::vector<std::string> seen = lines();
  // Connected, the block's cache summary (the table came in DATA), went away.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].starts_with("otd: tbl: 0 slice(s) from the cache (0 KB), 0 KB received"));
}

struct DieAfterCase {
  const char* name;
  const char* value;  // null: unset
  int tilesLetIn;     // answered before the next one arrives
  std::string line;
};

class DieAfterTable : public BlockTest, public ::testing::WithParamInterface<DieAfterCase> {};

// The tiles let in are answered; the next one drops the link unanswered.
TEST_P(DieAfterTable, DropsTheLinkWhenTheTileArrives) {
  const DieAfterCase& c = GetParam();
  if (c.value != nullptr) setenv("OT_PAR_DIE_AFTER", c.value, 1);
  ASSERT_NO_FATAL_FAILURE(begin(8 * 4096));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 4096), 1);
  for (int64_t i = 0; i < c.tilesLetIn; ++i) {
    ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(i, i * 4096, (i + 1) * 4096)));
    EXPECT_TRUE(links_->nextDone()) << "tile " << i;
  }
  links_->control->send(FrameKind::Tile,
                       offered_->tile(c.tilesLetIn, c.tilesLetIn * 4096, (c.tilesLetIn + 1) * 4096));
  const bool dropped = c.value != nullptr;
  EXPECT_EQ(links_->control->closedWithin(dropped ? 3000 : 300), dropped);
  EXPECT_EQ(links_->nextDone(dropped ? 3000 : 5000).has_value(), !dropped);
  links_->control->close();
  std::vector<std::string> seen = lines();
  if (dropped) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), c.line), seen.end());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hook, DieAfterTable,
    ::testing::Values(
        DieAfterCase{"two_let_in", "2", 2,
                     "otd: dropping the connection on tile 3, after 2 (OT_PAR_DIE_AFTER)"},
        DieAfterCase{"zero_drops_at_the_first", "0", 0,
                     "otd: dropping the connection on tile 1, after 0 (OT_PAR_DIE_AFTER)"},
        DieAfterCase{"unset_never_drops", nullptr, 7, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockTest, ALostGpuDropsTheLinkWithBothLines) {
  ASSERT_NO_FATAL_FAILURE(begin(8192));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 4096), 1);
  gpu().holdCompletion();
  ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(0, 0, 4096)));
  EXPECT_TRUE(links_->ping());
  gpu().loseDevice();
  EXPECT_TRUE(links_->control->closedWithin(3000));
  EXPECT_TRUE(links_->results->closedWithin(3000));
  std::vector<std::string> seen = lines();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "otd: the GPU was lost; dropping the connection");
  EXPECT_EQ(seen.back(), "otd: the program went away");
}

// A tile whose device work ended but which the worker never hands back (a
// failed CUDA tile) holds every later one: the link ends with a line of
// its own, so the program's worker fails and hands its tiles to others.
TEST_F(BlockTest, AStuckTileEndsTheLink) {
  daemonState().timeouts.stuckTileMs = 300;
  ASSERT_NO_FATAL_FAILURE(begin(8192));
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, 4096), 1);
  gpu().setNotPollable(true);
  auto begun = Clock::now();
  ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(0, 0, 4096)));
  EXPECT_TRUE(links_->control->closedWithin(5000));
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(250));
  EXPECT_TRUE(noDone(*links_));
  std::vector<std::string> seen = lines();
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "otd: tbl: a tile finished on fake:gpu but never came back; closing"),
            seen.end());
  EXPECT_EQ(seen.back(), "otd: the program went away");
}

// The program leaves with tiles in flight: the block is drained and ended,
// the GPUs given back, and what was queued still goes out on the results
// link, which then ends.
TEST_F(BlockTest, AProgramLeavingWithTilesInFlightReleasesTheGpus) {
  start();
  auto leaving = program();
  ASSERT_TRUE(leaving);
  TableBlock block(8192, testTag());
  OfferedBlock offered(block, 8192);
  ASSERT_EQ(testing::prepareBlock(*leaving, offered, 4096), 1);
  gpu().holdCompletion();
  ASSERT_TRUE(leaving->control->send(FrameKind::Tile, offered.tile(0, 0, 4096)));
  ASSERT_TRUE(leaving->control->send(FrameKind::Tile, offered.tile(1, 4096, 8192)));
  ASSERT_TRUE(eventually([&] { return gpu().issuedTiles() == 2; }));
  gpu().completeTiles(1);
  ASSERT_TRUE(eventually([&] { return gpu().polledTiles() == 1; })) << "tile 0's DONE is queued";
  leaving->control->close();
  // The daemon saw the program go: its link's stop waits for tile 1.
  ASSERT_TRUE(eventually([&] { return tileWatchIdleWaitersInProcess() == 1; }));
  gpu().releaseCompletion();
  auto done = leaving->nextDone();
  ASSERT_TRUE(done);
  EXPECT_EQ(readDone(*done).index, 0);
  EXPECT_FALSE(leaving->nextDone(5000)) << "no DONE for the drained tile";
  EXPECT_FALSE(leaving->results->isOpen()) << "the results link ended with the session";
  EXPECT_FALSE(gpu().prepared());
  auto next = program();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ping()->available, 1);
  next->control->close();
  lines();
}

// A block that writes an array whole (y without its footprint) is declined
// for that before any GPU worker is asked, at HOLDS and at PREPARE: the
// decline names the whole write even where the GPU would refuse the block.
TEST_F(BlockTest, ABlockWritingAnArrayWholeIsDeclinedBeforeAGpuIsAsked) {
  gpu().setTakesBlock(false);
  start();
  auto links = program();
  ASSERT_TRUE(links);
  TableBlock block(4096, testTag(), "tbl", testing::kTableEntries,
                   " size=48 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 ops=2");
  OfferedBlock offered(block, 4096);
  ASSERT_TRUE(offered.valid());
  ASSERT_TRUE(links->control->send(FrameKind::Holds, offered.holds()));
  auto answer = links->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 0);
  EXPECT_EQ(testing::prepareBlock(*links, offered, 4096), std::optional<uint8_t>(0));
  links->control->close();
  const std::vector<std::string> seen = lines();
  EXPECT_EQ(count(seen, "otd: tbl declined (it writes an array whole, which no result brings back)"), 1u);
  EXPECT_EQ(count(seen, "otd: tbl: declined, it writes an array whole, which no result brings back"), 1u);
}

// A PREPARE while the previous block still has tiles in flight ends that
// block first: its tiles finish and are answered, and the new one runs.
TEST_F(BlockTest, APrepareOverARunningBlockFinishesItFirst) {
  start();
  auto links = program();
  ASSERT_TRUE(links);
  TableBlock first(8192, testTag() + "-1");
  TableBlock second(4096, testTag() + "-2");
  OfferedBlock offeredFirst(first, 8192);
  OfferedBlock offeredSecond(second, 4096);
  ASSERT_EQ(testing::prepareBlock(*links, offeredFirst, 4096), 1);
  gpu().holdCompletion();
  ASSERT_TRUE(links->control->send(FrameKind::Tile, offeredFirst.tile(0, 0, 4096)));
  ASSERT_TRUE(links->control->send(FrameKind::Tile, offeredFirst.tile(1, 4096, 8192)));
  EXPECT_TRUE(links->ping());
  // The tiles end once the PREPARE has begun to finish the first block (its
  // cache report is out), with both still on the device.
  std::jthread complete([&] {
    EXPECT_TRUE(capture_->waitFor("slice(s) from the cache", 10000));
    gpu().releaseCompletion();
  });
  EXPECT_EQ(testing::prepareBlock(*links, offeredSecond, 4096), 1);
  complete.join();
  for (int i = 0; i < 2; ++i) {
    auto done = links->nextDone();
    ASSERT_TRUE(done);
    EXPECT_TRUE(offeredFirst.applyResult(*done));
  }
  EXPECT_EQ(first.y(), first.expectedY());
  runTiles(*links, offeredSecond, 4096);
  EXPECT_EQ(second.y(), second.expectedY());
  links->control->close();
  lines();
}

// A program whose results link stops reading: once the link's buffers are
// full the daemon's send stalls, and past the send stall limit that link
// ends instead of holding its thread (the program then sees it closed).
TEST_F(BlockTest, AResultsLinkThatStopsReadingEndsAtTheSendStallLimit) {
  daemonState().timeouts.sendStallMs = 300;
  constexpr int64_t kItems = int64_t{1} << 22;  // 16 MiB of results
  constexpr int64_t kTile = int64_t{1} << 20;
  ASSERT_NO_FATAL_FAILURE(begin(kItems));
  // A fixed receive buffer (no growth), so that the 16 MiB fill the link;
  // far smaller ones slow the reading at the end to the kernel's probes.
  const int small = 256 << 10;
  ASSERT_EQ(setsockopt(static_cast<int>(streamSocketHandle(links_->results->stream())), SOL_SOCKET,
                       SO_RCVBUF, &small, sizeof small),
            0);
  ASSERT_EQ(testing::prepareBlock(*links_, *offered_, kTile), 1);
  for (int64_t i = 0; i < kItems / kTile; ++i) {
    ASSERT_TRUE(links_->control->send(FrameKind::Tile, offered_->tile(i, i * kTile, (i + 1) * kTile)));
  }
  // Every tile's DONE is queued once none is pending or in flight; well
  // past the limit after that, the results link has stalled and ended.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::optional<Pong> pong = links_->ping();
    ASSERT_TRUE(pong) << "the control link goes on";
    if (pong->queued == 0) break;
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // What was sent before the stall is read, then the end: a daemon without
  // the limit would go on sending every DONE and keep the link open.
  EXPECT_TRUE(links_->results->closedWithin(5000));
  links_->control->close();
  lines();
}

// A program that never reads its results (here: no results link at all)
// meets the session queue's bound, and its control link ends.
TEST_F(BlockTest, AFullSessionQueueEndsTheControlLink) {
  daemonState().sessionQueueLimits = {.maxPayloads = 2, .maxBytes = 1 << 20, .takenWhateverTheirSize = 0};
  start();
  auto control = testing::ScriptedPeer::connectTo("127.0.0.1", port());
  ASSERT_TRUE(control && control->openControlLink("", dataLayout()));
  TableBlock block(4 * 4096, testTag());
  OfferedBlock offered(block, 4 * 4096);
  ProgramLinks links;
  links.control = std::move(control);
  ASSERT_EQ(testing::prepareBlock(links, offered, 4096), 1);
  for (int64_t i = 0; i < 3; ++i) {
    // Held slices the daemon lacks: each is answered by a queued MISS.
    ASSERT_TRUE(links.control->send(FrameKind::Tile, offered.tile(i, i * 4096, (i + 1) * 4096, true)));
  }
  EXPECT_TRUE(links.control->closedWithin(3000));
  std::vector<std::string> seen = lines();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "otd: the program does not take its results; closing"),
            seen.end());
}

}  // namespace
}  // namespace ot
