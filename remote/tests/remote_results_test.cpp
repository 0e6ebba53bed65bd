// The results link against the fake daemon: REFUSED, MISS and results for
// indexes in flight or not; malformed result bodies, each failing the worker
// before a byte reaches the block's arrays (run under ASan/UBSan too),
// records that are not the tile's own range among them; the empty record
// that is skipped where the tile's range is empty; a MISS for a tile sent
// with every slice present, a bad result; which results are checked on the
// CPU in each verify mode, a check whose clone is refused falling to the
// next result, and what a wrong one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/examples/sum.h"
#include "remote/result_body.h"
#include "remote/result_verification.h"
#include "remote/tests/block_fixture.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::Block;
using testing::bothSides;
using testing::Bytes;
using testing::CaptureStdout;
using testing::join;
using testing::le32;
using testing::le64;
using testing::linesStarting;
using testing::nextResult;

using ResultTest = testing::BlockTest;

// A worker with one block of 64 items prepared and tiles 0 [0, 32) and
// 1 [32, 64) in flight.
struct TwoTiles {
  Block b{64};
  std::shared_ptr<ParTile> tiles[2] = {std::make_shared<ParTile>(0, 0, 32),
                                       std::make_shared<ParTile>(1, 32, 64)};
};

class InFlight : public ResultTest {
 protected:
  void SetUp() override {
    ResultTest::SetUp();
    worker = connect();
    ASSERT_TRUE(prepare(*worker, run.b, 32));
    for (auto& tile : run.tiles) {
      ASSERT_TRUE(worker->issueTile(tile, *run.b.block, run.b.text, &run.b.layout));
      ASSERT_TRUE(receivedTile());
    }
  }
  std::shared_ptr<ParRemoteWorker> worker;
  TwoTiles run;
};

// --- REFUSED, MISS and indexes not in flight.

TEST_F(InFlight, ARefusedTileGoesBackAndTheWorkerSitsOutTheBlock) {
  CaptureStdout capture;
  ASSERT_TRUE(daemon.sendDone(doneRefusedPayload(1)));
  EXPECT_EQ(nextResult(*worker), nullptr);
  ASSERT_TRUE(daemon.sendDone(doneRefusedPayload(7))) << "an index not in flight";
  EXPECT_EQ(nextResult(*worker), nullptr);
  EXPECT_EQ(linesStarting(capture.finish()),
            std::vector<std::string>{"par: remote 127.0.0.1: tile 1 refused, the daemon's device "
                                     "memory is full; it goes elsewhere"})
      << "once a block";
  EXPECT_EQ(worker->takeOrphanTiles(), ParTiles{run.tiles[1]});
  EXPECT_EQ(RemoteWorkerAccess::tilesInFlight(*worker), 1);
  EXPECT_FALSE(worker->isUsable(monotonicMicros()));
  EXPECT_FALSE(worker->isLost());

  // Tile 0 still comes back; the next block makes the worker usable again.
  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*run.b.arrays, 3, 0, 0, 32)));
  EXPECT_EQ(nextResult(*worker), run.tiles[0]);
  worker->endBlock();
  ASSERT_TRUE(daemon.expectControl(FrameKind::Finish));
  ASSERT_TRUE(prepare(*worker, run.b, 32));
  EXPECT_TRUE(worker->isUsable(monotonicMicros()));
}

TEST_F(InFlight, AMissForAnIndexNotInFlightAndAResultForOneChangeNothing) {
  ASSERT_TRUE(daemon.sendDone(doneMissPayload(9)));
  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*run.b.arrays, 3, 9, 0, 32)));
  EXPECT_EQ(nextResult(*worker), nullptr);
  EXPECT_FALSE(daemon.control().receive(100)) << "nothing sent again";
  EXPECT_EQ(RemoteWorkerAccess::tilesInFlight(*worker), 2);
  EXPECT_EQ(run.b.arrays->y, std::vector<int32_t>(64, 1)) << "no result written";
  EXPECT_FALSE(worker->isLost());

  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*run.b.arrays, 3, 1, 32, 64)));
  EXPECT_EQ(nextResult(*worker), run.tiles[1]);
  EXPECT_EQ(run.b.arrays->y[40], 40 * 3 + 1);
  EXPECT_EQ(run.b.arrays->y[0], 1);
}

// An honest daemon misses only a slice that came held: a MISS for a tile
// that went with every slice present, a first send or the resend after a
// MISS, is a bad result, handled as a bad record is.
TEST_F(ResultTest, AMissForATileSentWithEverySlicePresentIsABadResult) {
  for (bool firstSendHeld : {false, true}) {
    SCOPED_TRACE(firstSendHeld ? "held, then sent whole" : "sent whole");
    auto worker = connect();
    Block b(64);
    ASSERT_TRUE(prepare(*worker, b, 32));
    if (firstSendHeld) {  // a first run over [0, 32): its slices held
      auto first = std::make_shared<ParTile>(0, 0, 32);
      ASSERT_TRUE(issueAndReceive(*worker, b, first));
      ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, 0, 0, 32)));
      ASSERT_EQ(nextResult(*worker), first);
    }
    const std::vector<int32_t> yBefore = b.arrays->y;
    auto tile = std::make_shared<ParTile>(1, 0, 32);
    ASSERT_TRUE(issueAndReceive(*worker, b, tile));
    CaptureStdout capture;
    ASSERT_TRUE(daemon.sendDone(doneMissPayload(1)));
    EXPECT_EQ(nextResult(*worker), nullptr);
    if (firstSendHeld) {
      std::optional<Tile> again = receivedTile();
      ASSERT_TRUE(again) << "sent again with every slice present";
      EXPECT_FALSE(worker->isLost());
      ASSERT_TRUE(daemon.sendDone(doneMissPayload(1)));
      EXPECT_EQ(nextResult(*worker), nullptr);
    }
    EXPECT_EQ(linesStarting(capture.finish()),
              std::vector<std::string>{"par: remote 127.0.0.1: a bad result from the daemon: a "
                                       "miss for a tile sent with every slice present"});
    EXPECT_TRUE(worker->isLost());
    EXPECT_FALSE(daemon.control().receive(100)) << "not sent again";
    EXPECT_EQ(worker->takeOrphanTiles(), ParTiles{tile});
    EXPECT_EQ(b.arrays->y, yBefore);
  }
}

TEST_F(InFlight, ADoneLongerThanTheTileCanNeedFailsTheWorkerAtItsHeader) {
  // The tile's result is 32 elements and one partial: 128 KiB more than
  // that is past the fields' slack.
  const Bytes body = testing::PayloadBuilder()
                         .raw(testing::scaleResult(*run.b.arrays, 3, 0, 0, 32))
                         .field("PAD", Bytes(128 << 10, 0))
                         .bytes();
  CaptureStdout capture;
  ASSERT_TRUE(daemon.results().sendRaw(testing::frameBytes("DONE", body)));
  EXPECT_EQ(nextResult(*worker), nullptr);
  EXPECT_EQ(linesStarting(capture.finish()),
            std::vector<std::string>{"par: remote 127.0.0.1: lost the results link"});
  EXPECT_TRUE(worker->isLost());
  EXPECT_EQ(run.b.arrays->y, std::vector<int32_t>(64, 1));
  EXPECT_EQ(worker->takeOrphanTiles(), (ParTiles{run.tiles[0], run.tiles[1]}));
}

// --- Malformed result bodies: R1 and R2.

struct BadBodyCase {
  const char* name;
  Bytes body;  // the DONE payload for tile 0 [0, 32) of 64 items
  const char* why;
};

Bytes record(int64_t first, int64_t end, const Bytes& bytes) {
  Bytes out;
  appendResultSliceRecord(out, first, end, bytes, contentHash(bytes.data(), bytes.size()));
  return out;
}

Bytes done(const Bytes& slices, const Bytes& parts, uint64_t sets) {
  return doneResultPayload(0, slices, DoneParts{parts, sets}, 10);
}

const Bytes kParts = le64(496);  // 0 + 1 + ... + 31
const Bytes kRecord = record(0, 32, Bytes(128, 9));

const BadBodyCase kBadBodies[] = {
    {"first_past_the_count", done(record(65, 66, Bytes(4, 9)), kParts, 1),
     "a result record lies outside its array"},
    {"end_past_the_count", done(record(60, 65, Bytes(20, 9)), kParts, 1),
     "a result record lies outside its array"},
    {"end_before_first", done(record(10, 5, {}), kParts, 1), "a result record lies outside its array"},
    {"first_negative", done(record(-1, 3, Bytes(16, 9)), kParts, 1),
     "a result record lies outside its array"},
    {"bytes_not_the_range", done(record(0, 32, Bytes(127, 9)), kParts, 1),
     "a result record's bytes are not its range's"},
    {"range_with_no_bytes", done(record(0, 32, {}), kParts, 1),
     "a result record's bytes are not its range's"},
    {"an_empty_record_where_the_tile_wrote", done(record(0, 0, {}), kParts, 1),
     "a result record is not its tile's range"},
    {"an_empty_record_at_the_tiles_end", done(record(32, 32, {}), kParts, 1),
     "a result record is not its tile's range"},
    {"the_next_tiles_range", done(record(32, 64, Bytes(128, 9)), kParts, 1),
     "a result record is not its tile's range"},
    {"shifted_by_one", done(record(1, 33, Bytes(128, 9)), kParts, 1),
     "a result record is not its tile's range"},
    {"half_the_range", done(record(0, 16, Bytes(64, 9)), kParts, 1),
     "a result record is not its tile's range"},
    {"a_record_overrunning_SLICES",
     done(join({le64(0), le64(32), le32(128), Bytes(10, 9)}), kParts, 1),
     "a result record runs past SLICES"},
    {"a_blob_length_of_4_GiB", done(join({le64(0), le64(32), le32(~0u), Bytes(128, 9)}), kParts, 1),
     "a result record runs past SLICES"},
    {"no_record", done({}, kParts, 1), "a result record runs past SLICES"},
    {"no_SLICES", testing::PayloadBuilder().u64("INDEX", 0).u64("KERNELUS", 1).bytes(),
     "no result records"},
    {"a_short_PARTS", done(kRecord, Bytes(4, 0), 1), "PARTS is shorter than its partial sets"},
    {"PARTS_short_of_its_sets", done(kRecord, kParts, 2), "PARTS is shorter than its partial sets"},
    {"NBACK_2_to_the_40", done(kRecord, kParts, uint64_t{1} << 40),
     "more partial sets than the tile makes"},
    {"NBACK_past_the_tiles_items", done(kRecord, Bytes(33 * 8, 0), 33),
     "more partial sets than the tile makes"},
};

class BadBody : public InFlight, public ::testing::WithParamInterface<BadBodyCase> {};

TEST_P(BadBody, FailsTheWorkerAndWritesNothing) {
  const int64_t sumBefore = run.b.block->sum();
  CaptureStdout capture;
  ASSERT_TRUE(daemon.sendDone(GetParam().body));
  EXPECT_EQ(nextResult(*worker), nullptr);
  EXPECT_EQ(linesStarting(capture.finish()),
            std::vector<std::string>{std::string("par: remote 127.0.0.1: a bad result from the daemon: ") +
                                     GetParam().why});
  EXPECT_TRUE(worker->isLost());
  EXPECT_EQ(run.b.arrays->y, std::vector<int32_t>(64, 1));
  EXPECT_EQ(run.b.block->sum(), sumBefore);
  EXPECT_FALSE(run.tiles[0]->done);
  EXPECT_EQ(worker->takeOrphanTiles(), (ParTiles{run.tiles[0], run.tiles[1]})) << "in sending order";
}

INSTANTIATE_TEST_SUITE_P(Bodies, BadBody, ::testing::ValuesIn(kBadBodies), testing::RowName());

TEST_F(ResultTest, AnEmptyRecordIsSkippedAndTheRestOfTheResultTaken) {
  // y has 16 elements but the tile covers 32 items: the daemon's record for
  // the tile [16, 32) lies wholly outside y and comes empty.
  auto worker = connect();
  Block b(testing::testSource(testing::kScaleHeader), 32);
  b.arrays->y.resize(16);
  b.layout.arrayBytes[1] = 64;
  ASSERT_TRUE(prepare(*worker, b, 16));
  auto tile = std::make_shared<ParTile>(1, 16, 32);
  ASSERT_TRUE(worker->issueTile(tile, *b.block, b.text, &b.layout));
  ASSERT_TRUE(receivedTile());
  ASSERT_TRUE(daemon.sendDone(doneResultPayload(1, record(16, 16, {}), DoneParts{le64(376), 1}, 7)));
  EXPECT_EQ(nextResult(*worker), tile);
  EXPECT_FALSE(worker->isLost());
  EXPECT_EQ(b.arrays->y, std::vector<int32_t>(16, 1));
  ASSERT_TRUE(tile->result);
  EXPECT_EQ(static_cast<testing::TestBlock&>(*tile->result).sum(), 376);  // 16 + ... + 31
  EXPECT_EQ(tile->micros, 7);
}

TEST_F(ResultTest, ResultsNeedNotTheCallersLayoutToOutliveThePreparation) {
  // A driver may move its layout after prepareBlock (the contract driver
  // does): the worker's results go by its own copy.
  auto worker = connect();
  Block b(64);
  auto layout = std::make_unique<ParLayout>(b.layout);
  auto [started, served] = bothSides([&] { return daemon.servePreparation({}, {.taken = 1}); },
                                     [&] { return worker->prepareBlock(*b.block, b.text, layout.get(), 32); });
  ASSERT_TRUE(started);
  auto tile = std::make_shared<ParTile>(0, 0, 32);
  ASSERT_TRUE(worker->issueTile(tile, *b.block, b.text, layout.get()));
  ASSERT_TRUE(receivedTile());
  layout.reset();
  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, 0, 0, 32)));
  EXPECT_EQ(nextResult(*worker), tile);
  EXPECT_EQ(b.arrays->y[31], 31 * 3 + 1);
  ASSERT_TRUE(tile->result);
  EXPECT_EQ(static_cast<testing::TestBlock&>(*tile->result).sum(), 496);
}

// --- Verification on the CPU.

struct VerifyCase {
  const char* name;
  VerifyMode mode;
  std::vector<int32_t> checked;  // the results (from 0) that ran on the CPU
};

std::vector<int32_t> everyOne(int32_t n) {
  std::vector<int32_t> all(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
  return all;
}

const VerifyCase kVerify[] = {
    {"sampled", VerifyMode::Sampled, {0, 15, 31, 47}},
    {"all", VerifyMode::All, everyOne(50)},
    {"off", VerifyMode::Off, {}},
};

class Verification : public ResultTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(Verification, ChecksTheResultsItsModeNames) {
  auto worker = connect();
  RemoteWorkerAccess::setVerifyMode(*worker, GetParam().mode);
  Block b(50);
  ASSERT_TRUE(prepare(*worker, b, 1));
  std::vector<int32_t> checked;
  for (int64_t t = 0; t < 50; ++t) {
    auto tile = std::make_shared<ParTile>(t, t, t + 1);
    ASSERT_TRUE(worker->issueTile(tile, *b.block, b.text, &b.layout));
    ASSERT_TRUE(receivedTile());
    const int64_t before = b.arrays->itemsRun;
    ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, t, t, t + 1)));
    ASSERT_EQ(nextResult(*worker), tile) << t;
    if (b.arrays->itemsRun != before) checked.push_back(static_cast<int32_t>(t));
  }
  EXPECT_EQ(checked, GetParam().checked);
  EXPECT_FALSE(RemoteWorkerAccess::wrongResult(*worker));
  for (int64_t i = 0; i < 50; ++i) EXPECT_EQ(b.arrays->y[static_cast<size_t>(i)], i * 3 + 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, Verification, ::testing::ValuesIn(kVerify), testing::RowName());

// Sampled checking with a block whose clone, which each check runs on, is
// refused at some calls (counted from 1; the preparation makes the first),
// and a daemon honest for the first 15 results and wrong from the 16th, a
// sampled one, on: the result whose check cannot be made is handed back
// and not counted, so the next is checked in its place, and no wrong item
// is written.
struct RefusedCloneCase {
  const char* name;
  bool (*refuses)(int32_t call);
  int64_t handedBack;  // tiles, from the 16th (index 15) on
};

const RefusedCloneCase kRefusedClones[] = {
    // Calls: the preparation (1), the 1st result (2), the 16th (3), ...
    {"none_from_the_16th_results_on", [](int32_t call) { return call >= 3; }, 25},
    {"none_at_the_16th_result_only", [](int32_t call) { return call == 3; }, 1},
};

class ClonesRefused : public testing::TestBlock {
 public:
  ClonesRefused(SourceView source, std::shared_ptr<testing::TestArrays> arrays,
                bool (*refuses)(int32_t))
      : TestBlock(source, std::move(arrays)), refuses_(refuses) {}
  std::shared_ptr<ParChunk> clone() const override {
    return refuses_(++calls_) ? nullptr : TestBlock(*this).clone();
  }

 private:
  bool (*refuses_)(int32_t);
  mutable int32_t calls_ = 0;
};

class RefusedClone : public ResultTest, public ::testing::WithParamInterface<RefusedCloneCase> {};

TEST_P(RefusedClone, ASampleThatCannotBeCheckedFallsToTheNextResult) {
  constexpr int64_t kTiles = 40;
  auto worker = connect();
  RemoteWorkerAccess::setVerifyMode(*worker, VerifyMode::Sampled);
  Block b(testing::testSource("// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 ops=2"),
          kTiles);
  b.block = std::make_unique<ClonesRefused>(b.text, b.arrays, GetParam().refuses);
  ASSERT_TRUE(prepare(*worker, b, 1));
  ParTiles handedBack;
  for (int64_t t = 0; t < kTiles; ++t) {
    auto tile = std::make_shared<ParTile>(t, t, t + 1);
    ASSERT_TRUE(worker->issueTile(tile, *b.block, b.text, &b.layout));
    ASSERT_TRUE(receivedTile());
    ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, t < 15 ? 3 : 4, t, t, t + 1)));
    std::shared_ptr<ParTile> done = nextResult(*worker);
    if (done == nullptr) handedBack.push_back(tile);
    EXPECT_TRUE(done == nullptr || done == tile) << t;
  }
  ASSERT_EQ(static_cast<int64_t>(handedBack.size()), GetParam().handedBack);
  EXPECT_EQ(worker->takeOrphanTiles(), handedBack);
  EXPECT_EQ(handedBack.front()->index, 15);
  for (int64_t i = 0; i < kTiles; ++i) {
    const bool back = std::any_of(handedBack.begin(), handedBack.end(),
                                  [i](const auto& tile) { return tile->index == i; });
    EXPECT_EQ(b.arrays->y[static_cast<size_t>(i)], back ? 1 : i * 3 + 1) << "item " << i;
  }
  // Where a check could be made after the 16th, it caught the daemon.
  EXPECT_EQ(RemoteWorkerAccess::wrongResult(*worker), GetParam().handedBack < kTiles - 15);
}

INSTANTIATE_TEST_SUITE_P(Clones, RefusedClone, ::testing::ValuesIn(kRefusedClones),
                         testing::RowName());

struct WrongCase {
  const char* name;
  bool wrongSlice;  // else the partial
};

class WrongResult : public ResultTest, public ::testing::WithParamInterface<WrongCase> {};

TEST_P(WrongResult, TheCpusResultIsUsedAndTheDaemonNotAgain) {
  unsetenv("OT_PAR_REPORT");  // the line is always written
  auto worker = connect();
  RemoteWorkerAccess::setVerifyMode(*worker, VerifyMode::Sampled);
  Block b(64);
  ASSERT_TRUE(prepare(*worker, b, 16));
  CaptureStdout capture;
  for (int64_t t = 0; t < 3; ++t) {
    auto tile = std::make_shared<ParTile>(t, t * 16, t * 16 + 16);
    ASSERT_TRUE(worker->issueTile(tile, *b.block, b.text, &b.layout));
    ASSERT_TRUE(receivedTile());
    // Every result is wrong in the same way: the daemon's scale is 4.
    Bytes body = testing::scaleResult(*b.arrays, GetParam().wrongSlice ? 4 : 3, t, t * 16, t * 16 + 16);
    if (!GetParam().wrongSlice) {
      const Bytes parts = le64(1);  // not the tile's sum
      Done d = readDone(body);
      body = doneResultPayload(t, Bytes(d.slices->begin(), d.slices->end()), DoneParts{parts, 1}, 0);
    }
    const int64_t before = b.arrays->itemsRun;
    ASSERT_TRUE(daemon.sendDone(body));
    ASSERT_EQ(nextResult(*worker), tile);
    EXPECT_EQ(b.arrays->itemsRun, before + 16) << "every result after a wrong one is recomputed";
    ASSERT_TRUE(tile->result);
    int64_t sum = 0;
    for (int64_t i = tile->lo; i < tile->hi; ++i) sum += i;
    EXPECT_EQ(static_cast<testing::TestBlock&>(*tile->result).sum(), sum);
  }
  for (int64_t i = 0; i < 48; ++i) EXPECT_EQ(b.arrays->y[static_cast<size_t>(i)], i * 3 + 1) << i;
  EXPECT_EQ(linesStarting(capture.finish()),
            std::vector<std::string>{"par: remote 127.0.0.1 returned a wrong result for test (items "
                                     "0..16); the CPU's is used, and the daemon is not used again"});
  EXPECT_FALSE(worker->isUsable(monotonicMicros()));
  worker->endBlock();
  ASSERT_TRUE(daemon.expectControl(FrameKind::Finish));
  EXPECT_FALSE(worker->takesBlock(*b.block, b.text, &b.layout));
  EXPECT_FALSE(daemon.control().receive(100)) << "no HOLDS to a daemon that was wrong";
}

const WrongCase kWrong[] = {{"a_result_slice", true}, {"a_reduction", false}};
INSTANTIATE_TEST_SUITE_P(Parts, WrongResult, ::testing::ValuesIn(kWrong), testing::RowName());

TEST(VerifyMode, TheSettingAndTheSampling) {
  EXPECT_EQ(parseVerifyMode("0"), VerifyMode::Off);
  EXPECT_EQ(parseVerifyMode("all"), VerifyMode::All);
  for (const char* sampled : {"", "1", "ALL", "00", "off"}) {
    EXPECT_EQ(parseVerifyMode(sampled), VerifyMode::Sampled) << sampled;
  }
  std::vector<int32_t> picked;
  for (int32_t n = 0; n < 64; ++n) {
    if (verifiesResult(VerifyMode::Sampled, n)) picked.push_back(n);
    EXPECT_TRUE(verifiesResult(VerifyMode::All, n));
    EXPECT_FALSE(verifiesResult(VerifyMode::Off, n));
  }
  EXPECT_EQ(picked, (std::vector<int32_t>{0, 15, 31, 47, 63}));
}

TEST(ExactSource, NoFloatingPointWordInTheFirstSection) {
  struct Case {
    std::string_view header, code;
    bool exact;
  };
  for (const Case& c : {
           Case{"// par size=8", "uint x = 1;", true},
           Case{"// par size=8", "float x = 1;", false},
           Case{"// par size=8", "x = halfway; // inside a word", false},
           Case{"// par size=8 double", "", false},
           Case{"// par size=8", "Float Double HALF", true},  // case-sensitive
       }) {
    EXPECT_EQ(isExactSource(testing::testSource(c.header, c.code)), c.exact) << c.code;
  }
  // Only the first section counts.
  EXPECT_TRUE(isExactSource(examples::SourceBuilder()
                                .textSection("// par size=8", "uint x;")
                                .textSection("// par size=8", "float y;")
                                .build()));
  EXPECT_FALSE(isExactSource({}));
  // The landed examples open with sections that name no floating-point type,
  // so their results are compared byte for byte.
  float v = 0;
  EXPECT_TRUE(isExactSource(examples::SaxpyBlock(1, &v, &v, 1).sourceText()));
  EXPECT_TRUE(isExactSource(examples::SumBlock(&v, 1).sourceText()));
}

}  // namespace
}  // namespace ot
