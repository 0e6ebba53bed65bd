// What a peer can make the daemon hold, against a daemon in this process
// over loopback TLS, with the daemon's bounds set small so each shows in
// little time: PREPAREs whose arrays the cache holds commit no block memory
// until their link owns the GPUs, and the block-memory budget makes a block
// busy; the daemon-wide bound on queued results ends the session that holds
// most and keeps a program that reads its results, ending sessions whose
// control links ended as well as open ones; a session whose control
// link ended is cut off from a results link that reads slowly; junk kernel
// sources do not fill the store; a long block description is charged to the
// block budget from its header; a PING that announces more than a probe is
// refused at its header.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "daemon/testing/resident_memory.h"
#include "daemon/testing/table_block.h"
#include "daemon/tests/daemon_fixture.h"
#include "protocol/block_messages.h"
#include "protocol/heartbeat.h"
#include "protocol/testing/raw_frames.h"
#include "protocol/testing/spelled_description.h"
#include "runtime/base/host_facts.h"
#include "runtime/frame/frame_fields.h"

namespace ot::peer_bounds_test {
namespace {

using testing::Bytes;
using testing::OfferedBlock;
using testing::ProgramLinks;
using testing::ScriptedPeer;
using testing::TableBlock;
using testing::testTag;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kResultsNotTaken = "otd: the program does not take its results; closing";

constexpr int64_t kSlowBodyItems = int64_t{1} << 21;  // 8 MiB of results

class PeerBoundsTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    gpu().setTileBody(TableBlock::fakeDevice());
  }

  // Whether the daemon's queued results reach `bytes` within 10 s.
  bool queuedResultsReach(uint64_t bytes) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (daemonState().queuedResultBytes.load() < bytes) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Sends TILEs of `tile` items over the whole block.
  static int64_t sendTiles(ProgramLinks& links, const OfferedBlock& block, int64_t tile) {
    int64_t index = 0;
    for (int64_t lo = 0; lo < block.items(); lo += tile, ++index) {
      EXPECT_TRUE(links.control->send(FrameKind::Tile,
                                      block.tile(index, lo, std::min(lo + tile, block.items()))));
    }
    return index;
  }

  // A program that reads its results runs a block of its own, `tiles`
  // tiles of `tile` items, to its end: its links, still open, once every
  // result came back right; none, after the failure, when it could not.
  std::optional<ProgramLinks> readingProgramRuns(int64_t tiles, int64_t tile) {
    std::optional<ProgramLinks> links = program();
    if (!links) {
      ADD_FAILURE() << "the program did not connect";
      return std::nullopt;
    }
    TableBlock own(tiles * tile, testTag() + "own");
    OfferedBlock offered(own, tiles * tile);
    if (testing::prepareBlock(*links, offered, tile) != std::optional<uint8_t>(1)) {
      ADD_FAILURE() << "the program's block was not taken";
      return std::nullopt;
    }
    const int64_t sent = sendTiles(*links, offered, tile);
    for (int64_t i = 0; i < sent; ++i) {
      std::optional<Bytes> done = links->nextDone();
      if (!done) {
        ADD_FAILURE() << "no result for tile " << i;
        return std::nullopt;
      }
      EXPECT_TRUE(offered.applyResult(*done));
    }
    EXPECT_EQ(own.y(), own.expectedY());
    return links;
  }
};

// A program owns the GPUs and has its 2 MiB table cached; six peers send
// its PREPARE (every array a cache hit) and never DATA. Their blocks would
// each copy the table before the wait for DATA; they copy nothing.
TEST_F(PeerBoundsTest, CacheHitPreparesWithoutDataCommitNoBlockMemory) {
  constexpr int64_t kTableEntries = int64_t{1} << 19;  // 2 MiB
  start();
  auto owner = program();
  ASSERT_TRUE(owner);
  TableBlock block(4096, testTag(), "tbl", kTableEntries);
  OfferedBlock offered(block, 4096);
  ASSERT_EQ(testing::prepareBlock(*owner, offered, 4096), 1);

  const Bytes prepare = offered.prepare(4096);
  const int64_t before = testing::residentBytes();
  std::vector<ProgramLinks> peers;
  for (int i = 0; i < 6; ++i) {
    std::optional<ProgramLinks> peer = controlOnly();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->control->send(FrameKind::Prepare, prepare));
    std::optional<Bytes> need = peer->expect(FrameKind::Need);
    ASSERT_TRUE(need);
    EXPECT_TRUE(readNeedList(*need).empty()) << "the table is cached";
    peers.push_back(std::move(*peer));
  }
  if (testing::kResidentFiguresTell) {
    EXPECT_LT(testing::residentBytes() - before, int64_t{6} << 20) << "six tables would be 12 MiB";
  }
  EXPECT_EQ(daemonState().blockMemory.taken(), uint64_t{kTableEntries} * 4) << "the owner's table only";
  for (ProgramLinks& peer : peers) peer.control->close();
  owner->control->close();
  lines();
  // What the budget still counts is the idle copies the pool keeps for the
  // next block.
  EXPECT_EQ(daemonState().blockMemory.taken(), daemonState().blockCopies.idleResidentBytes())
      << "given back with the blocks";
}

// Past the block-memory budget a block is busy, whether its arrays would
// come as DATA (nothing is asked for) or from the cache.
TEST_F(PeerBoundsTest, BlocksPastTheBlockMemoryBudgetAreBusy) {
  constexpr int64_t kTableEntries = int64_t{1} << 18;  // 1 MiB
  start();
  auto links = program();
  ASSERT_TRUE(links);
  TableBlock block(4096, testTag(), "tbl", kTableEntries);
  OfferedBlock offered(block, 4096);
  daemonState().blockMemory.setCapacity(512 << 10);
  ASSERT_TRUE(links->control->send(FrameKind::Prepare, offered.prepare(4096)));
  std::optional<Bytes> need = links->expect(FrameKind::Need);
  ASSERT_TRUE(need);
  EXPECT_TRUE(readNeedList(*need).empty()) << "nothing asked past the budget";
  ASSERT_TRUE(links->control->send(FrameKind::Data, offered.data(*need)));
  std::optional<Bytes> answer = links->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, static_cast<uint8_t>(Taken::Busy));

  daemonState().blockMemory.setCapacity(4 << 20);
  ASSERT_EQ(testing::prepareBlock(*links, offered, 4096), 1) << "within the budget";
  ASSERT_TRUE(links->control->send(FrameKind::Finish));
  ASSERT_TRUE(links->ping());
  daemonState().blockMemory.setCapacity(512 << 10);
  EXPECT_EQ(testing::prepareBlock(*links, offered, 4096), static_cast<uint8_t>(Taken::Busy))
      << "the cached table is past the budget too";
  links->control->close();
  links->results->close();
  std::vector<std::string> seen = lines();
  EXPECT_EQ(count(seen, "otd: tbl: busy, blocks hold the daemon's block memory"), 2u);
}

// Two peers without results links queue results; a program reads its own.
// When the second peer's results pass the daemon-wide bound, the first
// holds most and is ended; the second, under the bound, and the program go
// on, and the program's results are right.
TEST_F(PeerBoundsTest, TheDaemonWideResultBoundEndsTheSessionHoldingMost) {
  daemonState().sessionQueueLimits = {
      .maxPayloads = 1000, .maxBytes = 64 << 20, .takenWhateverTheirSize = 3, .daemonMaxBytes = 1 << 20};
  start();
  constexpr int64_t kTile = 4096;  // 16 KiB of results a tile
  std::vector<ProgramLinks> peers;
  std::vector<std::unique_ptr<TableBlock>> blocks;
  for (int i = 0; i < 2; ++i) {
    std::optional<ProgramLinks> peer = controlOnly();
    ASSERT_TRUE(peer);
    blocks.push_back(std::make_unique<TableBlock>(40 * kTile, testTag() + std::to_string(i)));
    OfferedBlock offered(*blocks.back(), 40 * kTile);
    ASSERT_EQ(testing::prepareBlock(*peer, offered, kTile), 1);
    sendTiles(*peer, offered, kTile);
    // FINISH drops the tiles not done yet, which on a busy machine may be
    // most of them: the first's results are all queued before it finishes,
    // and the second finishes only once its results passed the bound.
    if (i == 0) {
      ASSERT_TRUE(queuedResultsReach(40 * kTile * 4)) << "every tile of the first is queued";
    } else {
      EXPECT_TRUE(peers[0].control->closedWithin(10000)) << "the first holds most";
    }
    ASSERT_TRUE(peer->control->send(FrameKind::Finish));
    // HOLDS gives the GPUs back, its block ended; its results stay queued.
    ASSERT_TRUE(peer->control->send(FrameKind::Holds, offered.holds()));
    if (i == 0) {
      ASSERT_TRUE(peer->expect(FrameKind::Answer));
    }
    peers.push_back(std::move(*peer));
  }
  ASSERT_TRUE(peers[1].expect(FrameKind::Answer)) << "the second goes on";
  EXPECT_LE(daemonState().queuedResultBytes.load(), uint64_t{1} << 20);

  std::optional<ProgramLinks> links = readingProgramRuns(8, kTile);
  ASSERT_TRUE(links);
  EXPECT_TRUE(peers[1].ping()) << "still served";
  links->control->close();
  peers[1].control->close();
  std::vector<std::string> seen = lines();
  EXPECT_EQ(count(seen, kResultsNotTaken), 1u);
  EXPECT_EQ(daemonState().queuedResultBytes.load(), 0u);
}

// Hoarders, sessions without results links that each hold one tile's
// result, fill the daemon-wide bound among them; then a program whose tiles
// give results of the hoarders' size runs and reads its own. At the bound
// the sessions whose results have waited unread longest are ended, the
// first to queue first, whatever their sizes against the program's; the
// program is never the one closed, and the hoarders not needed stay. A
// result counts until its last byte is sent, and on a slow machine all of
// the program's results can be queued before it has read the first: the
// program sends no more tiles than the bound holds results of theirs, since
// a bound smaller than one honest session's results would end that session.
class HoardersAtTheResultBound : public PeerBoundsTest, public ::testing::WithParamInterface<int> {};

TEST_P(HoardersAtTheResultBound, EndTheLongestUnreadAndTheReadingProgramRuns) {
  constexpr uint64_t kBound = 1 << 20;
  const int hoarders = GetParam();
  // Results of 1 / (hoarders + 1/2) of the bound: together the hoarders'
  // fit, and the program's first one does not fit beside them.
  const int64_t items = static_cast<int64_t>(2 * kBound / (2 * hoarders + 1) / 4);
  daemonState().sessionQueueLimits = {
      .maxPayloads = 1000, .maxBytes = 64 << 20, .takenWhateverTheirSize = 3, .daemonMaxBytes = kBound};
  start();
  std::vector<ProgramLinks> peers;
  std::vector<std::unique_ptr<TableBlock>> blocks;
  for (int i = 0; i < hoarders; ++i) {
    std::optional<ProgramLinks> peer = controlOnly();
    ASSERT_TRUE(peer);
    blocks.push_back(std::make_unique<TableBlock>(items, testTag() + std::to_string(i)));
    OfferedBlock offered(*blocks.back(), items);
    ASSERT_EQ(testing::prepareBlock(*peer, offered, items), 1);
    const uint64_t before = daemonState().queuedResultBytes.load();
    ASSERT_TRUE(peer->control->send(FrameKind::Tile, offered.tile(0, 0, items)));
    ASSERT_TRUE(queuedResultsReach(before + items * 4)) << "hoarder " << i << "'s result is queued";
    ASSERT_TRUE(peer->control->send(FrameKind::Finish));
    ASSERT_TRUE(peer->control->send(FrameKind::Holds, offered.holds()));
    ASSERT_TRUE(peer->expect(FrameKind::Answer));
    peers.push_back(std::move(*peer));
  }

  std::optional<ProgramLinks> links = readingProgramRuns(std::min(hoarders, 4), items);
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->ping()) << "the program that reads goes on";
  EXPECT_LE(daemonState().queuedResultBytes.load(), kBound);

  // The ended hoarders are the first ones, in the order they queued; an
  // ended one's link closes at its next frame.
  std::vector<bool> served;
  for (ProgramLinks& peer : peers) served.push_back(peer.ping().has_value());
  const size_t ended = static_cast<size_t>(std::find(served.begin(), served.end(), true) - served.begin());
  EXPECT_GE(ended, 1u) << "the program's results needed room";
  for (size_t i = ended; i < peers.size(); ++i) {
    EXPECT_TRUE(served[i]) << "hoarder " << i << " was not needed, and stays";
    peers[i].control->close();
  }
  links->control->close();
  std::vector<std::string> seen = lines();
  EXPECT_EQ(count(seen, kResultsNotTaken), ended);
}

INSTANTIATE_TEST_SUITE_P(OneFourSixteen, HoardersAtTheResultBound, ::testing::Values(1, 4, 16));

// Sessions that each queue one 8 MiB result, FINISH and close their control
// links, leaving their results links open and unread, hold the whole
// daemon-wide bound while the daemon waits (up to the send stall limit) for
// those links to take what is queued. The next program's results come back
// right at once: the sessions whose results wait unread longest are ended,
// closed ones too, and the program reading its own is not the one closed.
// Before, the bound searched only the open sessions, found none to end, and
// closed the program at its first result for 30 s after.
TEST_F(PeerBoundsTest, SessionsWhoseControlLinkEndedAreEndedForAProgramThatReads) {
  constexpr int kHoarders = 2;
  // Each DONE body is the result and a few fields: the hoarders fill the
  // bound to within a little over a KiB.
  constexpr int64_t kTile = 4096;  // 16 KiB of results a tile
  constexpr uint64_t kBound = uint64_t{kHoarders} * (kSlowBodyItems * 4 + 1024);
  daemonState().sessionQueueLimits = {
      .maxPayloads = 1000, .maxBytes = 64 << 20, .takenWhateverTheirSize = 3, .daemonMaxBytes = kBound};
  start();
  std::vector<ProgramLinks> hoarders;
  std::vector<std::unique_ptr<TableBlock>> blocks;
  for (int i = 0; i < kHoarders; ++i) {
    std::optional<ProgramLinks> hoarder = program();
    ASSERT_TRUE(hoarder);
    const int small = 16 << 10;
    ASSERT_EQ(setsockopt(static_cast<int>(streamSocketHandle(hoarder->results->stream())), SOL_SOCKET,
                         SO_RCVBUF, &small, sizeof small),
              0);
    blocks.push_back(std::make_unique<TableBlock>(kSlowBodyItems, testTag() + std::to_string(i)));
    OfferedBlock offered(*blocks.back(), kSlowBodyItems);
    ASSERT_EQ(testing::prepareBlock(*hoarder, offered, kSlowBodyItems), 1);
    const uint64_t before = daemonState().queuedResultBytes.load();
    ASSERT_TRUE(hoarder->control->send(FrameKind::Tile, offered.tile(0, 0, kSlowBodyItems)));
    ASSERT_TRUE(queuedResultsReach(before + kSlowBodyItems * 4)) << "hoarder " << i << "'s result is queued";
    ASSERT_TRUE(hoarder->control->send(FrameKind::Finish));
    hoarder->control->close();
    hoarders.push_back(std::move(*hoarder));
  }
  const auto until = Clock::now() + std::chrono::seconds(10);
  const auto openSessions = [&] {
    std::lock_guard<Mutex> hold(daemonState().sessionsLock);
    return daemonState().sessions.size();
  };
  while (openSessions() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(openSessions(), 0u) << "the hoarders' control links ended";
  ASSERT_GT(daemonState().queuedResultBytes.load() + kTile * 4, kBound)
      << "their results still count, and the program's first does not fit beside them";

  const auto begun = Clock::now();
  std::optional<ProgramLinks> links = readingProgramRuns(4, kTile);
  ASSERT_TRUE(links);
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(5)) << "at once, not after the send stall limit";
  EXPECT_TRUE(links->ping()) << "the program that reads goes on";
  links->control->close();
  for (ProgramLinks& hoarder : hoarders) hoarder.results->close();
  EXPECT_EQ(count(lines(), kResultsNotTaken), 0u);
}

// An honest program that stops reading its results for 15 s (it checks a
// tile on the CPU, say) while the bound has room keeps its session: its
// 8 MiB result comes whole and right after the pause, and its link goes on.
TEST_F(PeerBoundsTest, AReaderThatPausesUnderABoundWithRoomIsNotClosed) {
  daemonState().sessionQueueLimits = {.maxPayloads = 1000, .maxBytes = 64 << 20,
                                      .takenWhateverTheirSize = 3, .daemonMaxBytes = 64 << 20};
  start();
  std::optional<ProgramLinks> links = program();
  ASSERT_TRUE(links);
  TableBlock block(kSlowBodyItems, testTag());
  OfferedBlock offered(block, kSlowBodyItems);
  ASSERT_EQ(testing::prepareBlock(*links, offered, kSlowBodyItems), 1);
  ASSERT_TRUE(links->control->send(FrameKind::Tile, offered.tile(0, 0, kSlowBodyItems)));
  std::this_thread::sleep_for(std::chrono::seconds(15));
  std::optional<Bytes> done = links->nextDone();
  ASSERT_TRUE(done);
  EXPECT_TRUE(offered.applyResult(*done));
  EXPECT_EQ(block.y(), block.expectedY());
  EXPECT_TRUE(links->ping());
  links->control->close();
  EXPECT_EQ(count(lines(), kResultsNotTaken), 0u);
}

// A results link that reads, but slowly (40 KB/s here, in pieces that
// keep its sends from stalling), would keep 8 MiB of results and its
// connection for minutes after its control link ended; the daemon lets the
// session go at the send stall limit instead (its results link cut off and
// reset, or, where the machine's socket buffers take every result at once,
// ended with nothing left queued). What is judged is the daemon's side, so
// the test does not hang on how much the kernel buffers.
TEST_F(PeerBoundsTest, ASlowResultsLinkIsCutOffAtTheStallLimitOnceItsControlLinkEnds) {
  daemonState().timeouts.sendStallMs = 1000;
  constexpr int64_t kItems = int64_t{1} << 21;  // 8 MiB of results
  constexpr int64_t kTile = int64_t{1} << 19;
  start();
  auto links = program();
  ASSERT_TRUE(links);
  const int small = 16 << 10;
  ASSERT_EQ(setsockopt(static_cast<int>(streamSocketHandle(links->results->stream())), SOL_SOCKET,
                       SO_RCVBUF, &small, sizeof small),
            0);
  TableBlock block(kItems, testTag());
  OfferedBlock offered(block, kItems);
  ASSERT_EQ(testing::prepareBlock(*links, offered, kTile), 1);
  sendTiles(*links, offered, kTile);
  ASSERT_TRUE(links->control->send(FrameKind::Finish));
  ASSERT_TRUE(links->ping()) << "every result is queued";
  links->control->close();
  const auto closed = Clock::now();
  uint8_t piece[2048];
  while (!daemon_->connectionsEnded(0) && Clock::now() - closed < std::chrono::seconds(5)) {
    if (!streamReadExact(links->results->stream(), piece, sizeof piece, 2000)) break;  // cut off
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(daemon_->connectionsEnded(2000));
  EXPECT_LT(Clock::now() - closed, std::chrono::milliseconds(3500));
  EXPECT_EQ(daemonState().queuedResultBytes.load(), 0u);
  lines();
}

// A peer floods HOLDS with distinct junk sources (each declined) past the
// store's budget; nothing is kept for them, and a new program's kernel is
// still taken and runs. Before, the full store closed the program's link
// with a line about its arrays.
TEST_F(PeerBoundsTest, AJunkSourceFloodDoesNotStopANewProgramsKernel) {
  daemonState().sourceStore.setByteBudget(1 << 20);
  start();
  std::optional<ProgramLinks> flood = controlOnly();
  ASSERT_TRUE(flood);
  for (int i = 0; i < 40; ++i) {  // 40 x 64 KiB: 2.5 times the budget
    testing::SpelledDescription junk;
    junk.source = std::string(64 << 10, static_cast<char>('a' + i % 26)) + std::to_string(i);
    ASSERT_TRUE(flood->control->send(FrameKind::Holds, holdsPayload(junk.bytes())));
    std::optional<Bytes> answer = flood->expect(FrameKind::Answer);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(readAnswer(*answer).taken, static_cast<uint8_t>(Taken::Declined));
  }
  EXPECT_EQ(daemonState().sourceStore.sourceCount(), 0u);

  auto links = program();
  ASSERT_TRUE(links);
  TableBlock block(4096, testTag());
  OfferedBlock offered(block, 4096);
  ASSERT_TRUE(links->control->send(FrameKind::Holds, offered.holds()));
  std::optional<Bytes> answer = links->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 1);
  ASSERT_EQ(testing::prepareBlock(*links, offered, 4096), 1);
  ASSERT_TRUE(links->control->send(FrameKind::Tile, offered.tile(0, 0, 4096)));
  std::optional<Bytes> done = links->nextDone();
  ASSERT_TRUE(done);
  EXPECT_TRUE(offered.applyResult(*done));
  EXPECT_EQ(block.y(), block.expectedY());
  EXPECT_EQ(daemonState().sourceStore.sourceCount(), 1u) << "the program's kernel alone";
  links->control->close();
  flood->control->close();
  std::vector<std::string> seen = lines();
  EXPECT_EQ(count(seen, "otd: a block's arrays do not fit its description; closing"), 0u);
}

// A HOLDS longer than a link holds as its own is charged to the block
// budget from its header until it is answered: one the budget grants is
// read and answered, its charge given back after; one past the budget is
// refused at its header and its link closed. Before, every description up
// to the frame cap was read, whatever the budget.
TEST_F(PeerBoundsTest, ALongDescriptionIsChargedToTheBlockBudgetFromItsHeader) {
  daemonState().blockMemory.setCapacity(4 << 20);
  start();
  struct Case {
    const char* name;
    size_t sourceBytes;
    bool read;
  };
  const Case cases[] = {
      {"2 MiB, within the budget", size_t{2} << 20, true},
      {"6 MiB, past the budget", size_t{6} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProgramLinks> peer = controlOnly();
    ASSERT_TRUE(peer);
    testing::SpelledDescription junk;
    junk.source = std::string(c.sourceBytes, 'j');
    // One refused at its header may be closed before all of it is sent.
    const bool sent = peer->control->send(FrameKind::Holds, holdsPayload(junk.bytes()));
    if (c.read) {
      ASSERT_TRUE(sent);
      std::optional<Bytes> answer = peer->expect(FrameKind::Answer);
      ASSERT_TRUE(answer);
      EXPECT_EQ(readAnswer(*answer).taken, static_cast<uint8_t>(Taken::Declined));
      ASSERT_TRUE(peer->ping());
      EXPECT_EQ(daemonState().blockMemory.taken(), 0u);
    } else {
      EXPECT_TRUE(peer->control->closedWithin(5000));
    }
    peer->control->close();
  }
  std::vector<std::string> seen = lines();
  EXPECT_EQ(count(seen, "otd: the daemon has no memory for a block; closing"), 1u);
}

// Three links each announce a PING of 512 MiB of PAD and send its first
// megabytes: each is refused at its header and closed at once, costing
// nothing; a program's 1 MiB upload probe is still answered.
TEST_F(PeerBoundsTest, APingPastTheProbeIsRefusedAtItsHeader) {
  start();
  const int64_t before = testing::residentBytes();
  constexpr uint32_t kPad = 512u << 20;
  for (int i = 0; i < 3; ++i) {
    std::optional<ProgramLinks> peer = controlOnly();
    ASSERT_TRUE(peer);
    Bytes start = testing::frameHeader("PING", kPad + 12);
    Bytes padHeader;
    appendFieldName(padHeader, "PAD");
    appendU32(padHeader, kPad);
    start.insert(start.end(), padHeader.begin(), padHeader.end());
    ASSERT_TRUE(peer->control->sendRaw(start));
    const Bytes zeros(1 << 20, 0);
    for (int m = 0; m < 4 && peer->control->sendRaw(zeros); ++m) {
    }
    EXPECT_TRUE(peer->control->closedWithin(2000)) << i;
  }
  EXPECT_LT(testing::residentBytes() - before, int64_t{32} << 20);

  auto links = program();
  ASSERT_TRUE(links);
  ASSERT_TRUE(links->control->send(
      FrameKind::Ping, pingPayload({.sent = 7, .kind = 1, .padBytes = kUploadProbeBytes})));
  std::optional<Bytes> pong = links->expect(FrameKind::Pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(readPong(*pong).sent, 7u);
  links->control->close();
  lines();
}

}  // namespace
}  // namespace ot::peer_bounds_test
