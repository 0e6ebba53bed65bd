// A block's offer, preparation and end against the fake daemon: the blocks
// that go nowhere without a frame, the HOLDS answer cache and the busy
// path, the learned floor, PREPARE's fields and the source sent once, the
// NEED table, TAKEN 3, replies that come late or as another kind, the
// endBlock reports, tiles of an earlier block that are still in flight,
// daemons that miss every tile or send DONEs for no tile in flight, and
// blocks that write an array or named buffer whole, which never travel.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/array_entries.h"
#include "protocol/block_description.h"
#include "protocol/block_messages.h"
#include "par/cpu_run.h"
#include "par/cpu_worker.h"
#include "par/testing/worker_driver.h"
#include "protocol/testing/raw_frames.h"
#include "remote/tests/block_fixture.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::Block;
using testing::Bytes;
using testing::join;
using testing::bothSides;
using testing::CaptureStdout;
using testing::daemonHello;
using testing::kScaleHeader;
using testing::linesStarting;
using testing::testSource;

using BlockTest = testing::BlockTest;

// The HASHES entries of a PREPARE, in order.
std::vector<HashEntry> hashEntries(const Bytes& prepare) {
  std::vector<HashEntry> entries;
  std::optional<ByteView> hashes = readPrepare(prepare).hashes;
  if (!hashes) return entries;
  ByteCursor cursor(*hashes);
  while (std::optional<HashEntry> entry = readHashEntry(cursor)) entries.push_back(*entry);
  return entries;
}

struct DataRow {
  uint8_t kind;
  uint32_t index;
  Bytes bytes;
  bool operator==(const DataRow&) const = default;
};

std::vector<DataRow> dataRows(const Bytes& data) {
  std::vector<DataRow> rows;
  std::optional<ByteView> arrays = readDataArrays(data);
  if (!arrays) return rows;
  ByteCursor cursor(*arrays);
  while (!cursor.atEnd()) {
    std::optional<DataEntry> entry = readDataEntry(cursor);
    if (!entry) break;
    rows.push_back({entry->kind, entry->index, Bytes(entry->bytes.begin(), entry->bytes.end())});
  }
  return rows;
}

Bytes wordsOf(const std::vector<int32_t>& v) {
  auto bytes = testing::bytesOf(v, 0, static_cast<int64_t>(v.size()));
  return Bytes(bytes.begin(), bytes.end());
}

// --- Blocks that go nowhere: no frame, whatever the block operation.

struct NowhereCase {
  const char* name;
  std::function<void(Block&, std::shared_ptr<ParRemoteWorker>&)> spoil;
  bool prepares = true;  // prepareBlock refuses it too (it asks only what it needs)
  bool layout = true;
};

class NoFrame : public BlockTest, public ::testing::WithParamInterface<NowhereCase> {};

TEST_P(NoFrame, NeitherOfferNorPreparationSendsOne) {
  auto worker = connect();
  Block b(64);
  GetParam().spoil(b, worker);
  ParLayout* layout = GetParam().layout ? &b.layout : nullptr;
  EXPECT_FALSE(worker->takesBlock(*b.block, b.text, layout));
  if (GetParam().prepares) {
    EXPECT_FALSE(worker->prepareBlock(*b.block, b.text, layout, 16));
  }
  EXPECT_FALSE(daemon.control().receive(100)) << "a frame went out";
  EXPECT_FALSE(worker->isLost());
}

const NowhereCase kNowhere[] = {
    {"wrong_result", [](Block&, auto& w) { RemoteWorkerAccess::setWrongResult(*w); }, false},
    {"empty_source", [](Block& b, auto&) { b.text = SourceView(b.text.data(), 0); }, false},
    {"source_for_the_CPU_only", [](Block& b, auto&) { b.text = testSource("// otrun cpu size=64"); },
     false},
    {"no_layout", [](Block&, auto&) {}, true, false},
    {"element_size_0", [](Block& b, auto&) { b.layout.arrayElemSize[1] = 0; }},
    {"an_array_of_4_GiB_less_16", [](Block& b, auto&) { b.layout.arrayBytes[0] = (int64_t{1} << 32) - 16; }},
    {"a_buffer_of_element_size_0",
     [](Block& b, auto&) {
       b.layout.globalCount = 1;
       b.layout.globalName[0] = "g";
       b.layout.globalAddress[0] = reinterpret_cast<uint64_t>(b.arrays->y.data());
       b.layout.globalBytes[0] = 4;
       b.layout.globalElemSize[0] = 0;
     }},
    {"an_address_slot_past_the_record", [](Block& b, auto&) { b.layout.arrayPtrOffset[0] = 60; }},
    {"an_array_without_an_address",
     [](Block& b, auto&) { std::memset(b.block->args.data() + 24, 0, 8); }},
    {"whole_arrays_over_one_frame",
     [](Block& b, auto&) {
       b.layout.arrayHasFootprint[0] = b.layout.arrayHasFootprint[1] = false;
       b.layout.arrayReadOnly[1] = true;  // else it is refused as written whole
       b.layout.arrayBytes[0] = b.layout.arrayBytes[1] = int64_t{3} << 30;
     }},
};

INSTANTIATE_TEST_SUITE_P(Blocks, NoFrame, ::testing::ValuesIn(kNowhere), testing::RowName());

TEST_F(BlockTest, ANotConnectedWorkerNeitherOffersNorPreparesAndEndsWithReportsOnly) {
  ParRemoteWorker worker("127.0.0.1", 1, testing::kTestTiming);
  Block b(64);
  EXPECT_FALSE(worker.takesBlock(*b.block, b.text, &b.layout));
  EXPECT_FALSE(worker.prepareBlock(*b.block, b.text, &b.layout, 16));
  CaptureStdout capture;
  worker.endBlock();
  EXPECT_EQ(capture.finish(), "");
}
// --- The offer.


TEST_F(BlockTest, TheOfferIsAskedOncePerSourceTextObjectWithTheBlocksDescription) {
  auto worker = connect();
  Block b(64);
  auto [taken, holds] = bothSides([&] { return daemon.answerHolds({.taken = 1}); },
                                  [&] { return worker->takesBlock(*b.block, b.text, &b.layout); });
  EXPECT_TRUE(taken);
  ASSERT_TRUE(holds);
  const auto described = writeBlockDescription(*b.block, b.text, b.layout,
                                               {.record = false, .data = false, .source = true});
  ASSERT_TRUE(described);
  EXPECT_EQ(*holds, holdsPayload(*described));

  EXPECT_TRUE(worker->takesBlock(*b.block, b.text, &b.layout)) << "from the cache";
  EXPECT_FALSE(daemon.control().receive(100)) << "the same text object asks once";

  // An equal text at another address is another source.
  Block copy(testSource(kScaleHeader), 64);
  auto [again, second] = bothSides([&] { return daemon.answerHolds({.taken = 0}); }, [&] {
    return worker->takesBlock(*copy.block, copy.text, &copy.layout);
  });
  EXPECT_FALSE(again);
  EXPECT_TRUE(second);
  EXPECT_FALSE(worker->takesBlock(*copy.block, copy.text, &copy.layout)) << "declined is cached";
  EXPECT_FALSE(daemon.control().receive(100));
}

TEST_F(BlockTest, ABusyDaemonIsAskedAgainAndADeclineIsReported) {
  auto worker = connect();
  Block b(64);
  CaptureStdout capture;
  for (uint8_t taken : {2, 2, 0}) {
    auto [answer, holds] = bothSides([&] { return daemon.answerHolds({.taken = taken}); },
                                     [&] { return worker->takesBlock(*b.block, b.text, &b.layout); });
    EXPECT_FALSE(answer);
    EXPECT_TRUE(holds) << "a HOLDS for every busy answer";
  }
  EXPECT_FALSE(worker->takesBlock(*b.block, b.text, &b.layout));
  EXPECT_EQ(linesStarting(capture.finish()),
            (std::vector<std::string>{
                "par: remote:127.0.0.1:fake:gpu:0 does not take test just now (busy)",
                "par: remote:127.0.0.1:fake:gpu:0 does not take test just now (busy)",
                "par: remote:127.0.0.1:fake:gpu:0 does not take test"}));
  EXPECT_FALSE(daemon.control().receive(100));
}

TEST_F(BlockTest, ATakenOfferLearnsAFloorFromTheLinkAndTheSlicedElementSizes) {
  struct Case {
    const char* header;
    int64_t roundTrip, rate;
    uint8_t taken;
    int64_t floor;
  };
  const Case cases[] = {
      {"// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1", 500, 1000, 1, 1'250'304},
      {"// par size=64 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 fp=1:1:0:1 fp=2:1:0:1", 500,
       1000, 1, 833'536},
      {"// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1", 500, 1000, 0, 0},
      {"// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1", 500, 0, 1, 0},
      {"// par size=64 buf=24:0:4 buf=40:2:4", 500, 1000, 1, 0},  // nothing sliced, only read
      {"// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1", 1, 1, 1, 1024},
  };
  auto worker = connect();
  Hello hello = daemonHello();
  for (const Case& c : cases) {
    Block b(testSource(c.header), 64, 3, 64);
    RemoteWorkerAccess::setLinkFigures(*worker, c.roundTrip, c.rate);
    auto [taken, holds] = bothSides([&] { return daemon.answerHolds({.taken = c.taken}); },
                                    [&] { return worker->takesBlock(*b.block, b.text, &b.layout); });
    ASSERT_TRUE(holds) << c.header;
    EXPECT_EQ(taken, c.taken == 1);
    EXPECT_EQ(RemoteWorkerAccess::learnedFloor(*worker), c.floor) << c.header;
    EXPECT_EQ(worker->tileFloor(), std::max<int64_t>(c.floor, static_cast<int64_t>(hello.floor)));
  }
}

// --- Replies out of step: R4.

struct LateCase {
  const char* name;
  // What the daemon does in place of the reply; "" for silence.
  FrameKind instead;
  bool silent;
  const char* line;
};

class OutOfStep : public BlockTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(OutOfStep, AReplyThatIsLateOrOfAnotherKindFailsTheWorker) {
  RemoteTiming timing = testing::kTestTiming;
  timing.holdsReplyMs = timing.prepareReplyMs = 300;
  auto worker = connect(daemonHello(), timing);
  Block b(64);
  const LateCase& c = GetParam();
  auto misbehave = [&](FrameKind request) {
    if (!daemon.expectControl(request)) return false;
    // PONGs on the way are noted and restart the wait.
    daemon.control().send(FrameKind::Pong, pongPayload(Pong{0, 0, 1, 4}));
    return c.silent || daemon.control().send(c.instead, answerPayload({.taken = 1}));
  };
  CaptureStdout capture;
  auto [taken, held] = bothSides([&] { return misbehave(FrameKind::Holds); },
                                 [&] { return worker->takesBlock(*b.block, b.text, &b.layout); });
  EXPECT_TRUE(held);
  EXPECT_FALSE(taken);
  EXPECT_TRUE(worker->isLost());
  EXPECT_EQ(worker->queued(), 4);
  EXPECT_EQ(linesStarting(capture.finish()),
            std::vector<std::string>{std::string("par: remote 127.0.0.1: ") + c.line});
  EXPECT_TRUE(daemon.control().closedWithin(2000));

  // And after PREPARE, on a second worker.
  testing::FakeDaemon other(listener);
  auto second = std::make_shared<ParRemoteWorker>("127.0.0.1", port(), timing);
  auto [name, opened] = bothSides([&] { return other.serveOpening(); }, [&] { return second->name(); });
  ASSERT_TRUE(opened);
  auto [started, asked] = bothSides(
      [&] {
        if (!other.expectControl(FrameKind::Prepare)) return false;
        return c.silent || other.control().send(c.instead, answerPayload({.taken = 1}));
      },
      [&] { return second->prepareBlock(*b.block, b.text, &b.layout, 16); });
  EXPECT_TRUE(asked);
  EXPECT_FALSE(started);
  EXPECT_TRUE(second->isLost());
}

const LateCase kLate[] = {
    {"silence", FrameKind::Answer, true, "the daemon did not answer in time"},
    {"another_kind", FrameKind::Done, false, "an unexpected frame mid-run"},
};

INSTANTIATE_TEST_SUITE_P(Replies, OutOfStep, ::testing::ValuesIn(kLate), testing::RowName());

// --- The preparation.

TEST_F(BlockTest, PrepareCarriesTheRecordAndTheSourceOnlyUntilItWasSent) {
  auto worker = connect();
  Block b(testSource("// par size=64 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 fp=1:1:0:1 "
                     "red=48:8 glob=g:4"),
          64, 3, 10, 6);
  ASSERT_EQ(b.layout.globalCount, 1u);
  const uint64_t sourceHash = contentHash(b.text.data(), sourceTextLength(b.text));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(prepare(*worker, b, 16));
    const Prepare p = readPrepare(lastPreparation->prepare);
    EXPECT_EQ(p.sourceHash, sourceHash);
    EXPECT_EQ(p.tileItems, 16u);
    EXPECT_EQ(p.items, 64u);
    const auto described = writeBlockDescription(
        *b.block, b.text, b.layout, {.record = true, .data = false, .source = round == 0});
    ASSERT_TRUE(p.block && described);
    EXPECT_EQ(Bytes(p.block->begin(), p.block->end()), *described) << "round " << round;
    // The whole array w and the whole buffer g, announced by their hashes.
    const std::vector<HashEntry> entries = hashEntries(lastPreparation->prepare);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, 0);
    EXPECT_EQ(entries[0].index, 2u);
    EXPECT_EQ(entries[0].length, 40u);
    EXPECT_EQ(entries[0].hash, contentHash(b.arrays->w.data(), 40));
    EXPECT_EQ(entries[1].kind, 1);
    EXPECT_EQ(entries[1].index, 0u);
    EXPECT_EQ(entries[1].length, 24u);
    EXPECT_EQ(entries[1].hash, contentHash(b.arrays->g.data(), 24));
    worker->endBlock();
    EXPECT_TRUE(daemon.expectControl(FrameKind::Finish));
  }
}

struct NeedCase {
  const char* name;
  Bytes list;  // NEED's LIST as sent; empty with noList for a NEED without it
  bool noList;
  std::vector<std::tuple<uint8_t, uint32_t, int>> data;  // kind, index, what: 0 empty, 1 w, 2 g
  int64_t notSent;  // of the 40 + 24 whole bytes
};

class NeedTable : public BlockTest, public ::testing::WithParamInterface<NeedCase> {};

TEST_P(NeedTable, DataAnswersListEntryByEntry) {
  const NeedCase& c = GetParam();
  auto worker = connect();
  Block b(testSource("// par size=64 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 fp=1:1:0:1 "
                     "red=48:8 glob=g:4"),
          64, 3, 10, 6);
  auto [started, seen] = bothSides(
      [&]() -> std::optional<Bytes> {
        if (!daemon.expectControl(FrameKind::Prepare)) return std::nullopt;
        testing::PayloadBuilder need;
        if (!c.noList) need.field("LIST", c.list);
        daemon.control().send(FrameKind::Need, need);
        std::optional<Bytes> data = daemon.expectControl(FrameKind::Data);
        daemon.control().send(FrameKind::Answer, answerPayload({.taken = 1}));
        return data;
      },
      [&] { return worker->prepareBlock(*b.block, b.text, &b.layout, 16); });
  EXPECT_TRUE(started);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(readDataArrays(*seen)) << "ARRAYS is always there";
  std::vector<DataRow> expected;
  for (auto [kind, index, what] : c.data) {
    expected.push_back({kind, index, what == 1 ? wordsOf(b.arrays->w) : what == 2 ? wordsOf(b.arrays->g) : Bytes{}});
  }
  EXPECT_EQ(dataRows(*seen), expected);
  EXPECT_EQ(RemoteWorkerAccess::counters(*worker).bytesNotSent, c.notSent);
}

Bytes needList(std::initializer_list<NeedEntry> entries) {
  Bytes list;
  for (const NeedEntry& e : entries) appendNeedEntry(list, e);
  return list;
}

const NeedCase kNeed[] = {
    {"both", needList({{0, 2}, {1, 0}}), false, {{0, 2, 1}, {1, 0, 2}}, 0},
    {"none_the_daemon_holds_both", {}, false, {}, 64},
    {"no_LIST_field", {}, true, {}, 64},
    {"an_index_past_the_arrays", needList({{0, 3}, {1, 1}}), false, {{0, 3, 0}, {1, 1, 0}}, 64},
    {"any_kind_but_0_names_a_buffer", needList({{7, 0}}), false, {{7, 0, 2}}, 40},
    {"seven_bytes_give_one_entry", join({needList({{0, 2}}), Bytes{1, 0}}), false, {{0, 2, 1}}, 24},
    // Ours: an array goes once, and no more entries than a block has slots.
    {"an_array_asked_twice_goes_once", needList({{0, 2}, {0, 2}}), false, {{0, 2, 1}, {0, 2, 0}}, 24},
};

INSTANTIATE_TEST_SUITE_P(Lists, NeedTable, ::testing::ValuesIn(kNeed), testing::RowName());

TEST_F(BlockTest, ALongListIsAnsweredForTheFirstThirtyTwoEntriesOnly) {
  auto worker = connect();
  Block b(64);
  std::vector<NeedEntry> need(40, NeedEntry{0, 9});
  ASSERT_TRUE(prepare(*worker, b, 16, need));
  EXPECT_EQ(dataRows(lastPreparation->data).size(), 32u);
}

TEST_F(BlockTest, TheAnswerToDataStartsTheBlockOrSaysWhyNot) {
  auto worker = connect();
  Block b(64);
  struct Case {
    Answer answer;
    bool started;
    const char* line;
  };
  const Case cases[] = {
      {{.taken = 1}, true, nullptr},
      {{.taken = 0}, false, nullptr},
      {{.taken = 2}, false, nullptr},
      {{.taken = 3, .needMb = 900, .freeMb = 512}, false,
       "par: remote 127.0.0.1 does not take test: it needs 900 MB of device memory there, 512 MB "
       "are free"},
  };
  EXPECT_FALSE(worker->prepareBlock(*b.block, b.text, &b.layout, 0)) << "a tile of no items";
  EXPECT_FALSE(daemon.control().receive(100)) << "goes nowhere";
  for (const Case& c : cases) {
    CaptureStdout capture;
    EXPECT_EQ(prepare(*worker, b, 16, {}, c.answer), c.started);
    std::vector<std::string> lines = linesStarting(capture.finish());
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    auto tile = std::make_shared<ParTile>(0, 0, 16);
    EXPECT_EQ(worker->issueTile(tile, *b.block, b.text, &b.layout), c.started)
        << "tiles go only to a started block";
    if (c.started) {
      ASSERT_TRUE(receivedTile());
      ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, 0, 0, 16)));
    }
    worker->endBlock();
    EXPECT_TRUE(daemon.expectControl(FrameKind::Finish));
  }
}

// --- The end of a block.

TEST_F(BlockTest, EndBlockReportsTheDaemonsTimeAndTheBytesItHeld) {
  auto worker = connect();
  // 1250 items of w (5000 bytes) the daemon holds; three tiles of 1000 items
  // at 500 us each.
  Block b(testSource("// par size=64 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 fp=1:1:0:1 red=48:8"),
          3000, 3, 1250);
  ASSERT_TRUE(prepare(*worker, b, 1000));
  for (int64_t t = 0; t < 3; ++t) {
    auto tile = std::make_shared<ParTile>(t, t * 1000, t * 1000 + 1000);
    ASSERT_TRUE(worker->issueTile(tile, *b.block, b.text, &b.layout));
    ASSERT_TRUE(receivedTile());
    ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*b.arrays, 3, t, t * 1000, t * 1000 + 1000, 500)));
  }
  CaptureStdout capture;
  worker->endBlock();
  EXPECT_EQ(linesStarting(capture.finish()),
            (std::vector<std::string>{
                "par: remote 127.0.0.1: 3000 items in 1500 us on the daemon's GPU (500 ns an item)",
                "par: remote 127.0.0.1: 4 KB not sent, cached on the daemon (0 of 6 slices)"}));
  std::optional<Bytes> finish = daemon.expectControl(FrameKind::Finish);
  ASSERT_TRUE(finish);
  EXPECT_TRUE(finish->empty());
  EXPECT_EQ(worker->busyMicros(), 1500);

  // A block that ran nothing and held nothing reports nothing.
  ASSERT_TRUE(prepare(*worker, b, 1000, {{0, 2}}));
  CaptureStdout quiet;
  worker->endBlock();
  EXPECT_EQ(quiet.finish(), "");
  EXPECT_TRUE(daemon.expectControl(FrameKind::Finish));
}

TEST_F(BlockTest, EndBlockWaitsForTheResultsStillDueBeforeFinish) {
  auto worker = connect();
  Block b(64);
  ASSERT_TRUE(prepare(*worker, b, 32));
  auto tile = std::make_shared<ParTile>(0, 0, 32);
  ASSERT_TRUE(worker->issueTile(tile, *b.block, b.text, &b.layout));
  ASSERT_TRUE(receivedTile());
  auto [ended, finishAfterDone] = bothSides(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (daemon.control().receive(0)) return false;  // no FINISH before the result
        daemon.sendDone(testing::scaleResult(*b.arrays, 3, 0, 0, 32));
        return daemon.expectControl(FrameKind::Finish).has_value();
      },
      [&] {
        worker->endBlock();
        return true;
      });
  EXPECT_TRUE(finishAfterDone);
  EXPECT_TRUE(tile->done);
  EXPECT_EQ(b.arrays->y[31], 31 * 3 + 1);
}

TEST_F(BlockTest, TilesOfAnEarlierBlockStillInFlightAreDrainedAndNeverMatchANewTile) {
  auto worker = connect();
  Block first(64);
  ASSERT_TRUE(prepare(*worker, first, 32));
  auto old = std::make_shared<ParTile>(0, 0, 32);
  ASSERT_TRUE(worker->issueTile(old, *first.block, first.text, &first.layout));
  ASSERT_TRUE(receivedTile());

  // The next block is prepared with no endBlock: the old tile's DONE comes
  // first and is dropped, written nowhere.
  Block second(64);
  auto [started, served] = bothSides(
      [&] {
        daemon.sendDone(testing::scaleResult(*first.arrays, 3, 0, 0, 32));
        return daemon.servePreparation({}, {.taken = 1}).has_value();
      },
      [&] { return worker->prepareBlock(*second.block, second.text, &second.layout, 32); });
  ASSERT_TRUE(served);
  EXPECT_TRUE(started);
  EXPECT_EQ(first.arrays->y[5], 1) << "the old block's arrays are left alone";
  EXPECT_FALSE(old->done);
  EXPECT_EQ(RemoteWorkerAccess::tilesInFlight(*worker), 0);

  // A new tile with the same index gets its own result.
  auto fresh = std::make_shared<ParTile>(0, 32, 64);
  ASSERT_TRUE(worker->issueTile(fresh, *second.block, second.text, &second.layout));
  ASSERT_TRUE(receivedTile());
  ASSERT_TRUE(daemon.sendDone(testing::scaleResult(*second.arrays, 3, 0, 32, 64)));
  worker->drain();
  EXPECT_EQ(worker->pollTile(), fresh);
  EXPECT_EQ(second.arrays->y[40], 40 * 3 + 1);
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_TRUE(worker->takeOrphanTiles().empty());
}

TEST_F(BlockTest, AResultsLinkLostWhileEarlierTilesDrainFailsTheWorkerWithoutHandingThemBack) {
  auto worker = connect();
  Block first(64);
  ASSERT_TRUE(prepare(*worker, first, 32));
  ASSERT_TRUE(worker->issueTile(std::make_shared<ParTile>(0, 0, 32), *first.block, first.text,
                                &first.layout));
  ASSERT_TRUE(receivedTile());
  daemon.results().close();
  Block second(64);
  CaptureStdout capture;
  EXPECT_FALSE(worker->prepareBlock(*second.block, second.text, &second.layout, 32));
  EXPECT_EQ(linesStarting(capture.finish()),
            std::vector<std::string>{"par: remote 127.0.0.1: lost the results link"});
  EXPECT_TRUE(worker->isLost());
  EXPECT_TRUE(worker->takeOrphanTiles().empty()) << "tiles of an ended block are not this block's";
}

// A daemon that keeps its link open and its tiles without a word: each wait
// for a DONE ends at the stall limit and fails the worker, in drain and in
// the drain of an earlier block's tiles at prepareBlock alike.
TEST_F(BlockTest, ADaemonThatSendsNoResultFailsTheWorkerAtTheStallLimit) {
  struct Case {
    const char* wait;
    bool handsTheTileBack;  // an earlier block's tiles are not the caller's
  };
  for (const Case c : {Case{"drain", true}, Case{"prepareBlock", false}}) {
    SCOPED_TRACE(c.wait);
    auto worker = connect();
    Block first(64);
    ASSERT_TRUE(prepare(*worker, first, 32));
    auto tile = std::make_shared<ParTile>(0, 0, 32);
    ASSERT_TRUE(issueAndReceive(*worker, first, tile));

    Block second(64);
    CaptureStdout capture;
    const auto start = std::chrono::steady_clock::now();
    if (c.handsTheTileBack) {
      worker->drain();
    } else {
      EXPECT_FALSE(worker->prepareBlock(*second.block, second.text, &second.layout, 32));
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(linesStarting(capture.finish()),
              std::vector<std::string>{"par: remote 127.0.0.1: the daemon sent no result in time"});
    EXPECT_TRUE(worker->isLost());
    EXPECT_GE(waited, std::chrono::milliseconds(testing::kTestTiming.stallMs));
    EXPECT_EQ(worker->takeOrphanTiles(), c.handsTheTileBack ? ParTiles{tile} : ParTiles{});
    EXPECT_FALSE(tile->done);
    EXPECT_EQ(first.arrays->y[5], 1);
  }
}

// The same through the contract driver, which polls: with tiles in flight
// and no DONE for the stall limit the worker fails and hands them back, and
// the driver's wait meanwhile takes little of the processor.
TEST_F(BlockTest, ADriverWaitingOnASilentDaemonGetsItsTilesBackAtTheStallLimitWithoutSpinning) {
  auto worker = connect();
  Block b(128);
  auto [run, tilesTaken] = bothSides(
      [&] {
        int taken = 0;
        if (!daemon.answerHolds({.taken = 1}) || !daemon.servePreparation({}, {.taken = 1})) {
          return taken;
        }
        while (daemon.expectControl(FrameKind::Tile)) ++taken;  // until the worker gives up
        // Should it never give up, the links end, so the test does too.
        daemon.control().close();
        daemon.results().close();
        return taken;
      },
      [&] {
        timespec cpu0{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        const auto start = std::chrono::steady_clock::now();
        CaptureStdout capture;
        DriveStats stats = driveBlock({worker}, *b.block, 128, 32);
        const auto waited = std::chrono::steady_clock::now() - start;
        timespec cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        const int64_t cpuMicros = (cpu1.tv_sec - cpu0.tv_sec) * 1000000 +
                                  (cpu1.tv_nsec - cpu0.tv_nsec) / 1000;
        const std::vector<std::string> lines = linesStarting(capture.finish(), "par: remote");
        std::printf("silent daemon: recovered in %lld ms, %lld us of CPU while waiting\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                    static_cast<long long>(cpuMicros));
        EXPECT_EQ(lines, std::vector<std::string>{
                             "par: remote 127.0.0.1: the daemon sent no result in time"});
        EXPECT_GE(waited, std::chrono::milliseconds(testing::kTestTiming.stallMs));
        EXPECT_LT(cpuMicros, 300000) << "the wait spun";
        return stats;
      });
  EXPECT_EQ(tilesTaken, 3) << "the daemon's depth";
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.lost);
  EXPECT_FALSE(run.finished);
  EXPECT_TRUE(run.faults.empty());
  std::vector<int64_t> unfinished;
  for (const auto& tile : run.unfinished) unfinished.push_back(tile->index);
  EXPECT_EQ(unfinished, (std::vector<int64_t>{0, 1, 2, 3})) << "every tile, in order";
  EXPECT_EQ(b.arrays->y, std::vector<int32_t>(128, 1));
}

// The contract driver over the block against a fake daemon that takes it
// and then plays `tiles` on both links until the worker ends them or 6 s
// went by; the driver's time and CPU time, and its report lines.
struct DrivenRun {
  DriveStats stats;
  int64_t waitedMs = 0;
  int64_t cpuMs = 0;
  std::vector<std::string> lines;
};

int64_t threadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

template <class DaemonTiles>
DrivenRun driveAgainst(testing::FakeDaemon& daemon, std::shared_ptr<ParRemoteWorker> worker,
                       Block& b, int64_t items, int64_t tileItems, DaemonTiles tiles) {
  auto [run, played] = bothSides(
      [&] {
        if (!daemon.answerHolds({.taken = 1}) || !daemon.servePreparation({}, {.taken = 1})) {
          return false;
        }
        tiles(std::chrono::steady_clock::now() + std::chrono::seconds(6));
        // Should the worker never give up, the links end, so the test does too.
        daemon.control().close();
        daemon.results().close();
        return true;
      },
      [&] {
        DrivenRun out;
        const int64_t cpu0 = threadCpuMicros();
        const auto start = std::chrono::steady_clock::now();
        CaptureStdout capture;
        out.stats = driveBlock({worker}, *b.block, items, tileItems);
        out.waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        out.cpuMs = (threadCpuMicros() - cpu0) / 1000;
        out.lines = linesStarting(capture.finish(), "par: remote");
        return out;
      });
  EXPECT_TRUE(played);
  return run;
}

// A daemon that answers MISS to every tile, the ones sent with every slice
// present too: the worker gives it up at its first such MISS as a bad
// result, without resending in a loop, and its tiles come back.
TEST_F(BlockTest, ADaemonThatMissesEveryTileIsGivenUpWithinTheStallLimit) {
  auto worker = connect();
  Block b(128);
  int misses = 0;
  DrivenRun run = driveAgainst(daemon, worker, b, 128, 32, [&](auto deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<testing::ReceivedFrame> frame = daemon.control().receive(500);
      if (!frame) {
        if (daemon.control().closedWithin(0)) return;
        continue;
      }
      if (!frame->is(FrameKind::Tile)) continue;  // a heartbeat
      if (!daemon.sendDone(doneMissPayload(readTile(frame->payload).index))) return;
      ++misses;
    }
  });
  std::printf("a daemon missing every tile: given up in %lld ms, %lld ms of CPU, %d misses\n",
              static_cast<long long>(run.waitedMs), static_cast<long long>(run.cpuMs), misses);
  EXPECT_EQ(run.lines, std::vector<std::string>{"par: remote 127.0.0.1: a bad result from the "
                                                "daemon: a miss for a tile sent with every slice "
                                                "present"});
  EXPECT_LE(run.waitedMs, testing::kTestTiming.stallMs + 1000);
  EXPECT_LT(run.cpuMs, 100);
  EXPECT_LE(misses, 3) << "the daemon's depth, no more";
  EXPECT_TRUE(run.stats.lost);
  EXPECT_EQ(run.stats.unfinished.size(), 4u) << "every tile back";
  EXPECT_EQ(b.arrays->y, std::vector<int32_t>(128, 1));
}

// A daemon that keeps sending DONEs that name no tile in flight, one every
// tenth of the stall limit or back to back: each is ignored, and none
// restarts the wait, so the block still ends at the stall limit.
TEST_F(BlockTest, DonesNamingNoTileInFlightDoNotHoldTheStallLimitOff) {
  for (const int32_t pauseMs : {100, 0}) {
    SCOPED_TRACE("a DONE every " + std::to_string(pauseMs) + " ms");
    auto worker = connect();
    Block b(128);
    int sent = 0;
    // Back to back, they go many to a write, so the link never runs dry.
    const Bytes one = testing::frameBytes(kindWord(FrameKind::Done),
                                          testing::scaleResult(*b.arrays, 3, 99, 0, 32));
    const int perWrite = pauseMs > 0 ? 1 : 4096;
    Bytes many;
    for (int n = 0; n < perWrite; ++n) many.insert(many.end(), one.begin(), one.end());
    DrivenRun run = driveAgainst(daemon, worker, b, 128, 32, [&](auto deadline) {
      while (std::chrono::steady_clock::now() < deadline && daemon.results().sendRaw(many)) {
        sent += perWrite;
        if (daemon.control().closedWithin(pauseMs)) return;
      }
    });
    std::printf("DONEs for no tile in flight, %d ms apart: given up in %lld ms after %d of them\n",
                pauseMs, static_cast<long long>(run.waitedMs), sent);
    EXPECT_EQ(run.lines, std::vector<std::string>{
                             "par: remote 127.0.0.1: the daemon sent no result in time"});
    EXPECT_GE(run.waitedMs, testing::kTestTiming.stallMs * 9 / 10);
    EXPECT_LE(run.waitedMs, testing::kTestTiming.stallMs + 1000);
    EXPECT_GT(sent, 3);
    EXPECT_TRUE(run.stats.lost);
    EXPECT_EQ(b.arrays->y, std::vector<int32_t>(128, 1)) << "no DONE was taken for a tile";
  }
}

// A frame sent a piece at a time, a piece every `everyMs`, each wait below
// the worker's limit, until it is all sent or the worker ends the link.
struct Trickle {
  size_t pieceBytes = 1;
  int32_t everyMs = 150;

  // How long the whole frame would take.
  int64_t millisFor(size_t frameBytes) const {
    return static_cast<int64_t>((frameBytes + pieceBytes - 1) / pieceBytes - 1) * everyMs;
  }
  bool send(testing::ScriptedPeer& peer, std::span<const uint8_t> frame) const {
    for (size_t at = 0; at < frame.size(); at += pieceBytes) {
      if (at > 0 && peer.closedWithin(everyMs)) return false;
      if (!peer.sendRaw(frame.subspan(at, std::min(pieceBytes, frame.size() - at)))) return false;
    }
    return true;
  }
};

// The limit of the trickle tests: each piece comes within it, the whole
// frame would take over twenty times it.
constexpr int32_t kShortLimitMs = 200;

// A daemon that trickles a tile's DONE, each piece well within the stall
// limit: the frame must be whole within it, so the worker fails long before
// the trickle ends, in a drain (its tiles come back, and the block ends
// equal to the CPU's on the CPU) and in the drain of an earlier block's
// tiles at prepareBlock alike.
TEST_F(BlockTest, ADaemonThatTricklesADoneFailsTheWorkerWithinTheStallLimit) {
  RemoteTiming timing = testing::kTestTiming;
  timing.stallMs = kShortLimitMs;
  const Trickle trickle{.pieceBytes = 8, .everyMs = kShortLimitMs * 3 / 4};
  for (const bool inDrain : {true, false}) {
    SCOPED_TRACE(inDrain ? "drain" : "prepareBlock");
    auto worker = connect(daemonHello(), timing);
    Block b(128);
    const std::vector<int32_t> expected = [&] {
      std::vector<int32_t> y(128);
      for (int32_t i = 0; i < 128; ++i) y[static_cast<size_t>(i)] = i * 3 + 1;
      return y;
    }();
    ASSERT_TRUE(prepare(*worker, b, 64));
    auto first = std::make_shared<ParTile>(0, 0, 64);
    auto second = std::make_shared<ParTile>(1, 64, 128);
    ASSERT_TRUE(issueAndReceive(*worker, b, first));
    ASSERT_TRUE(issueAndReceive(*worker, b, second));
    const Bytes done = testing::frameBytes(kindWord(FrameKind::Done),
                                           testing::scaleResult(*b.arrays, 3, 0, 0, 64));
    ASSERT_GE(trickle.millisFor(done.size()), 20 * kShortLimitMs);

    Block next(64);
    CaptureStdout capture;
    const auto start = std::chrono::steady_clock::now();
    auto [waited, sentWhole] = bothSides(
        [&] { return trickle.send(daemon.results(), done); },
        [&] {
          if (inDrain) {
            worker->drain();
          } else {
            EXPECT_FALSE(worker->prepareBlock(*next.block, next.text, &next.layout, 32));
          }
          return std::chrono::steady_clock::now() - start;
        });
    EXPECT_FALSE(sentWhole) << "the worker waited for the whole trickle";
    EXPECT_EQ(linesStarting(capture.finish()),
              std::vector<std::string>{"par: remote 127.0.0.1: the daemon sent no result in time"});
    EXPECT_TRUE(worker->isLost());
    EXPECT_LT(waited, std::chrono::milliseconds(10 * kShortLimitMs));
    EXPECT_FALSE(first->done);
    if (inDrain) {
      const ParTiles back = worker->takeOrphanTiles();
      EXPECT_EQ(back, (ParTiles{first, second}));
      runTilesOnTheCpu(*b.block, back);
      EXPECT_EQ(b.arrays->y, expected);
    } else {
      EXPECT_TRUE(worker->takeOrphanTiles().empty()) << "an ended block's tiles are not the caller's";
      EXPECT_EQ(b.arrays->y, std::vector<int32_t>(128, 1));
    }
  }
}

// A reply wait (ANSWER after HOLDS, NEED after PREPARE) counts from the
// request: a daemon that trickles the reply, each piece well within the
// wait, or that sends PONGs in its place, fails the worker once the wait is
// over, long before the trickle or the PONGs end; the block then runs on
// the CPU worker, equal to the CPU's.
TEST_F(BlockTest, AReplyWaitIsNotHeldOpenByATrickledReplyOrByPongs) {
  RemoteTiming timing = testing::kTestTiming;
  timing.holdsReplyMs = timing.prepareReplyMs = kShortLimitMs;
  const Trickle trickle{.pieceBytes = 1, .everyMs = kShortLimitMs * 3 / 4};
  const Bytes pad(64, 0);  // a field no reader knows, so the trickle lasts
  const struct {
    const char* name;
    FrameKind request;
    Bytes reply;
    bool pongs;  // PONGs every tenth of the wait in place of the reply
  } cases[] = {
      {"a trickled ANSWER", FrameKind::Holds,
       testing::frameBytes(kindWord(FrameKind::Answer),
                           testing::PayloadBuilder().u8("TAKEN", 1).field("PADDING", pad)),
       false},
      {"PONGs after HOLDS", FrameKind::Holds, {}, true},
      {"a trickled NEED", FrameKind::Prepare,
       testing::frameBytes(kindWord(FrameKind::Need),
                           testing::PayloadBuilder().raw(needPayload({})).field("PADDING", pad)),
       false},
      {"PONGs after PREPARE", FrameKind::Prepare, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = connect(daemonHello(), timing);
    Block b(64);
    if (!c.pongs) {
      ASSERT_GE(trickle.millisFor(c.reply.size()), 20 * kShortLimitMs);
    }
    auto [run, heldOnFor] = bothSides(
        [&] {
          const auto start = std::chrono::steady_clock::now();
          const bool asked = (c.request != FrameKind::Prepare || daemon.answerHolds({.taken = 1})) &&
                             daemon.expectControl(c.request);
          if (!asked) return std::chrono::steady_clock::duration{};
          if (!c.pongs) {
            trickle.send(daemon.control(), c.reply);
          } else {
            for (int n = 0; n < 200 && !daemon.control().closedWithin(kShortLimitMs / 10); ++n) {
              daemon.control().send(FrameKind::Pong,
                                    pongPayload(Pong{static_cast<uint64_t>(monotonicMicros()), 0,
                                                     1, 0}));
            }
          }
          return std::chrono::steady_clock::now() - start;
        },
        [&] {
          CaptureStdout capture;
          auto cpu = std::make_shared<ParCpuWorker>();
          DriveStats stats = driveBlock({worker, cpu}, *b.block, 64, 32);
          EXPECT_EQ(linesStarting(capture.finish(), "par: remote"),
                    std::vector<std::string>{
                        "par: remote 127.0.0.1: the daemon did not answer in time"});
          return stats;
        });
    EXPECT_TRUE(worker->isLost());
    EXPECT_LT(heldOnFor, std::chrono::milliseconds(10 * kShortLimitMs))
        << "the daemon's side went on until the worker ended the link";
    EXPECT_TRUE(run.finished);
    EXPECT_NE(run.worker, worker) << "the CPU worker ran it";
    std::vector<int32_t> expected(64);
    for (int32_t i = 0; i < 64; ++i) expected[static_cast<size_t>(i)] = i * 3 + 1;
    EXPECT_EQ(b.arrays->y, expected);
  }
}

// A block that makes no clone cannot be checked on the CPU: where some of
// its results would be, it is not offered (its reason is reported), and
// where none would be it goes as any other.
TEST_F(BlockTest, ABlockWithoutACloneTravelsOnlyWhereNoResultIsChecked) {
  class Uncloneable : public testing::TestBlock {
   public:
    using TestBlock::TestBlock;
    std::shared_ptr<ParChunk> clone() const override { return nullptr; }
  };
  for (VerifyMode mode : {VerifyMode::Sampled, VerifyMode::All, VerifyMode::Off}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto worker = connect();
    RemoteWorkerAccess::setVerifyMode(*worker, mode);
    Block b(64);
    b.layout.reductionCount = 0;  // nothing else needs a clone
    b.block = std::make_unique<Uncloneable>(b.text, b.arrays);
    CaptureStdout capture;
    if (mode != VerifyMode::Off) {
      EXPECT_FALSE(worker->takesBlock(*b.block, b.text, &b.layout));
      EXPECT_FALSE(worker->prepareBlock(*b.block, b.text, &b.layout, 16));
      EXPECT_FALSE(daemon.control().receive(100)) << "a frame went out";
      const std::string line = "par: remote 127.0.0.1 cannot take test: its results are checked "
                               "on the CPU, which needs a clone of the block, which it does not "
                               "make";
      EXPECT_EQ(linesStarting(capture.finish()), (std::vector<std::string>{line, line}));
    } else {
      auto [taken, holds] = bothSides([&] { return daemon.answerHolds({.taken = 1}); },
                                      [&] { return worker->takesBlock(*b.block, b.text, &b.layout); });
      EXPECT_TRUE(taken);
      EXPECT_TRUE(holds);
    }
    EXPECT_FALSE(worker->isLost());
  }
}

// --- Blocks whose written arrays no tile's result would bring back: a
// DONE carries the sliced arrays and buffers only. Such a block is neither
// offered nor prepared, with its line, and the program's other workers give
// it the CPU's result; arrays and buffers it only reads whole travel.

struct WholeWriteCase {
  const char* name;
  const char* header;
  bool gWritten;  // the named buffer g is not read-only
  bool travels;
};

constexpr const char* kBufferWhole =
    "// par size=64 buf=24:0:4 buf=32:1:4 glob=g:4 fp=0:1:0:1 fp=1:1:0:1 ops=2";

const WholeWriteCase kWholeWrites[] = {
    {"y_written_whole", "// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 ops=2", false, false},
    {"buffer_g_written_whole", kBufferWhole, true, false},
    {"buffer_g_read_whole", kBufferWhole, false, true},
    {"array_w_read_whole",
     "// par size=64 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 fp=1:1:0:1 ops=2", false, true},
};

class WholeWrite : public BlockTest, public ::testing::WithParamInterface<WholeWriteCase> {};

TEST_P(WholeWrite, TravelsOnlyWhenEveryResultComesBack) {
  const WholeWriteCase& c = GetParam();
  constexpr int64_t kN = 64;
  auto build = [&](Block& b) {
    b.arrays->gReadOnly = !c.gWritten;
    std::optional<ParLayout> layout = buildLayout(*b.block, b.text, 0, kN, 0, kN);
    ASSERT_TRUE(layout);
    b.layout = *layout;
  };
  auto worker = connect();
  RemoteWorkerAccess::setVerifyMode(*worker, VerifyMode::Sampled);
  Block b(testSource(c.header), kN, 3, kN, kN);
  ASSERT_NO_FATAL_FAILURE(build(b));
  if (c.travels) {
    auto [taken, holds] = bothSides([&] { return daemon.answerHolds({.taken = 1}); },
                                    [&] { return worker->takesBlock(*b.block, b.text, &b.layout); });
    EXPECT_TRUE(taken);
    EXPECT_TRUE(holds) << "HOLDS went out";
    return;
  }
  CaptureStdout capture;
  EXPECT_FALSE(worker->takesBlock(*b.block, b.text, &b.layout));
  EXPECT_FALSE(worker->prepareBlock(*b.block, b.text, &b.layout, 16));
  EXPECT_FALSE(daemon.control().receive(100)) << "a frame went out";
  const std::string line =
      "par: remote 127.0.0.1 cannot take test: it writes an array whole, which no result brings "
      "back";
  EXPECT_EQ(linesStarting(capture.finish()), (std::vector<std::string>{line, line}));
  EXPECT_FALSE(worker->isLost());

  // Offered to the worker and the CPU, it runs on the CPU, as it does alone.
  DriveStats run = driveBlock({worker, std::make_shared<ParCpuWorker>()}, *b.block, kN, 16);
  EXPECT_TRUE(run.finished);
  Block alone(testSource(c.header), kN, 3, kN, kN);
  ASSERT_NO_FATAL_FAILURE(build(alone));
  runOnCpu(*alone.block, 0, kN);
  EXPECT_EQ(b.arrays->y, alone.arrays->y);
  EXPECT_EQ(b.arrays->g, alone.arrays->g);
  EXPECT_NE(c.gWritten ? b.arrays->g : b.arrays->y, std::vector<int32_t>(kN, c.gWritten ? 5 : 1))
      << "the block ran";
}

INSTANTIATE_TEST_SUITE_P(Blocks, WholeWrite, ::testing::ValuesIn(kWholeWrites), testing::RowName());

}  // namespace
}  // namespace ot
