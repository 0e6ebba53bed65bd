// Peers that trickle their frames, against a daemon in this process over
// loopback TLS, with the frame floor scaled down (256 KiB a window of 1 s):
// a frame once begun, its header included, must keep the floor, so a link
// that sends all but a little of a frame and then a byte now and then is
// ended within a window and lets go of the block memory it took; a link
// that idles between frames is kept. (What otd holds while many links send
// arrays: otd_resident_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "daemon/link/block_handlers.h"
#include "daemon/testing/table_block.h"
#include "daemon/tests/daemon_fixture.h"
#include "protocol/block_messages.h"
#include "protocol/heartbeat.h"
#include "protocol/testing/raw_frames.h"
#include "runtime/base/host_facts.h"
#include "runtime/frame/frame_fields.h"

namespace ot::trickling_peers_test {
namespace {

using testing::Bytes;
using testing::OfferedBlock;
using testing::ProgramLinks;
using testing::ScriptedPeer;
using testing::TableBlock;
using testing::testTag;
using Clock = std::chrono::steady_clock;

constexpr FrameFloor kTestFloor{.bytesPerSecond = 256 << 10, .windowMs = 1000};
// A trickler's byte comes this often: a few bytes a window, far below it.
constexpr auto kTrickleEvery = std::chrono::milliseconds(200);
// What a trickler leaves of its frame when it starts to trickle.
constexpr size_t kTrickledTail = 4 << 10;
// Well past the window (1 s): a trickler still open then was not ended.
constexpr auto kEndedWithin = std::chrono::seconds(6);

class TricklingPeersTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    gpu().setTileBody(TableBlock::fakeDevice());
    daemonState().timeouts.frameFloor = kTestFloor;
    daemonState().timeouts.prepareGpuMs = 200;  // a link that did not get them answers soon
  }

  // Sends `frame` but its last `tail` bytes at full rate; true when they went.
  static bool sendAllBut(ScriptedPeer& peer, const Bytes& frame, size_t tail) {
    return peer.sendRaw(std::span<const uint8_t>(frame.data(), frame.size() - tail));
  }

  // Sends the frame's tail a byte at a time every kTrickleEvery; the time
  // from the first trickled byte until the daemon ended the link, or none
  // when it was still open after kEndedWithin.
  static std::optional<Clock::duration> trickle(ScriptedPeer& peer, const Bytes& frame,
                                                size_t tail) {
    const auto started = Clock::now();
    for (size_t at = frame.size() - tail; Clock::now() - started < kEndedWithin; ++at) {
      if (at < frame.size() && !peer.sendRaw(std::span<const uint8_t>(&frame[at], 1))) break;
      if (peer.closedWithin(static_cast<int32_t>(kTrickleEvery.count()))) break;
    }
    if (peer.isOpen()) return std::nullopt;
    return Clock::now() - started;
  }

  // The taken block's one tile of 4096 items runs, and its result is right.
  static void expectTileRight(ProgramLinks& links, const OfferedBlock& offered, TableBlock& table) {
    ASSERT_TRUE(links.control->send(FrameKind::Tile, offered.tile(0, 0, 4096)));
    std::optional<Bytes> done = links.nextDone();
    ASSERT_TRUE(done);
    EXPECT_TRUE(offered.applyResult(*done));
    EXPECT_EQ(table.y(), table.expectedY());
  }

  // PREPARE of a block whose 2 MiB table is asked for, then its DATA frame.
  static std::optional<Bytes> dataAfterNeed(ProgramLinks& links, const OfferedBlock& offered) {
    if (!links.control->send(FrameKind::Prepare, offered.prepare(4096))) return std::nullopt;
    std::optional<Bytes> need = links.expect(FrameKind::Need);
    if (!need || readNeedList(*need).empty()) return std::nullopt;
    return testing::frameBytes("DATA", offered.data(*need));
  }
};

constexpr int64_t kTwoMiBTable = int64_t{1} << 19;  // floats

// Each way of trickling a frame: the DATA after NEED, a frame's header, a
// frame's payload. The link is ended within about a window of its last
// full-rate byte, with its line; the daemon then serves a program at once.
TEST_F(TricklingPeersTest, TrickledFramesAreEndedByTheFloorRate) {
  start();
  TableBlock table(4096, testTag(), "tbl", kTwoMiBTable);
  OfferedBlock offered(table, 4096);
  struct Case {
    const char* name;
    // The frame the peer trickles and how much of it it leaves to trickle.
    std::function<std::optional<Bytes>(ProgramLinks&)> frame;
    size_t tail;
  };
  const Case cases[] = {
      {"DATA after NEED", [&](ProgramLinks& links) { return dataAfterNeed(links, offered); },
       kTrickledTail},
      {"a header", [](ProgramLinks&) { return std::optional<Bytes>(testing::frameHeader("HOLDS", 64)); },
       7},
      {"a payload",
       [](ProgramLinks&) {
         Bytes ping = pingPayload({.sent = 1, .kind = 0});
         return std::optional<Bytes>(testing::frameBytes("PING", ping));
       },
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProgramLinks> peer = controlOnly();
    ASSERT_TRUE(peer);
    std::optional<Bytes> frame = c.frame(*peer);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(sendAllBut(*peer->control, *frame, c.tail));
    std::optional<Clock::duration> ended = trickle(*peer->control, *frame, c.tail);
    ASSERT_TRUE(ended) << "still open after " << kEndedWithin.count() << " s of trickling";
    std::fprintf(stderr, "[ figure ] %s: ended %lld ms after its trickle began\n", c.name,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(*ended).count()));
  }
  auto links = program();
  ASSERT_TRUE(links);
  ASSERT_EQ(testing::prepareBlock(*links, offered, 4096), 1);
  expectTileRight(*links, offered, table);
  links->control->close();
  std::vector<std::string> seen = lines();
  EXPECT_EQ(count(seen, kBelowTheFloorRate), std::size(cases));
}

// Four links take the whole block-memory budget with DATA they then
// trickle, each from right after its own bulk (so no link waits on the
// test's setup of the others); a program that asks is busy while they hold
// it, and is taken right after they are ended (about a window after the
// last began to trickle). Its own links idled for longer than a window
// before and are kept: only a frame begun is held to the floor.
TEST_F(TricklingPeersTest, AProgramIsServedRightAfterTricklersOfDataAreEnded) {
  constexpr int kTricklers = 4;
  daemonState().blockMemory.setCapacity(uint64_t{kTricklers} * kTwoMiBTable * 4);
  start();
  auto links = program();
  ASSERT_TRUE(links);
  TableBlock own(4096, testTag() + "own", "tbl", kTwoMiBTable);
  OfferedBlock ownOffered(own, 4096);

  std::vector<std::unique_ptr<TableBlock>> tables;
  std::vector<std::unique_ptr<OfferedBlock>> offers;
  std::vector<ProgramLinks> peers(kTricklers);
  std::vector<Bytes> frames(kTricklers);
  std::atomic<int> ended{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < kTricklers; ++i) {  // made first, so the links start close together
    tables.push_back(std::make_unique<TableBlock>(4096, testTag() + std::to_string(i), "tbl",
                                                  kTwoMiBTable));
    offers.push_back(std::make_unique<OfferedBlock>(*tables.back(), 4096));
  }
  for (int i = 0; i < kTricklers; ++i) {
    std::optional<ProgramLinks> peer = controlOnly();
    std::optional<Bytes> frame = peer ? dataAfterNeed(*peer, *offers[i]) : std::nullopt;
    if (!frame) break;  // the count of those ended below tells
    peers[i] = std::move(*peer);
    frames[i] = std::move(*frame);
    tricklers.emplace_back([&, i] {
      ScriptedPeer& peer = *peers[i].control;
      if (sendAllBut(peer, frames[i], kTrickledTail) && trickle(peer, frames[i], kTrickledTail)) {
        ++ended;
      }
    });
  }
  const auto lastStarted = Clock::now();
  int busy = 0;
  std::optional<uint8_t> taken;
  while (Clock::now() - lastStarted < kEndedWithin) {
    taken = testing::prepareBlock(*links, ownOffered, 4096);
    if (taken != static_cast<uint8_t>(Taken::Busy)) break;
    ++busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto servedAfter = Clock::now() - lastStarted;
  for (std::thread& t : tricklers) t.join();
  const long long servedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(servedAfter).count();
  std::fprintf(stderr,
               "[ figure ] taken %lld ms after the last trickler began, busy %d times before "
               "(window %d ms)\n",
               servedMs, busy, kTestFloor.windowMs);
  EXPECT_EQ(ended.load(), kTricklers);
  ASSERT_EQ(taken, 1) << "still busy " << servedMs << " ms after the last trickler began";
  expectTileRight(*links, ownOffered, own);
  links->control->close();
  std::vector<std::string> seen = lines();
  EXPECT_EQ(count(seen, kBelowTheFloorRate), static_cast<size_t>(kTricklers));
}

}  // namespace
}  // namespace ot::trickling_peers_test
