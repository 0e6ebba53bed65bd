#include "daemon/door/pre_auth_gate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "daemon/state/tests/socket_reuse.h"

namespace ot {
namespace {

using testing::SocketPair;

// The gate's clock, in microseconds, moved by the test.
int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }
constexpr int64_t kMs = 1000;

constexpr PreAuthLimits kSmall{.slots = 4, .waitingMax = 8, .stallMs = 1000, .waitMs = 10000};

// A connection in the gate, on one end of a socket pair.
struct Peer {
  std::string source;
  std::unique_ptr<SocketPair> socket = std::make_unique<SocketPair>();
  PreAuthSlot slot;
};

class PreAuthGateTest : public ::testing::Test {
 protected:
  void SetUp() override { fakeNow = 1'000'000 * kMs; }

  // A connection whose peer sent its first byte (heard) or nothing.
  Peer& enter(std::string source, bool heard = true) {
    peers_.push_back(std::make_unique<Peer>());
    Peer& peer = *peers_.back();
    peer.source = std::move(source);
    if (heard) sendByte(peer);
    peer.slot = gate_.enter(peer.source, peer.socket->near);
    return peer;
  }

  static void sendByte(Peer& peer) {
    const char byte = 0x16;
    ASSERT_EQ(::send(peer.socket->far, &byte, 1, MSG_NOSIGNAL), 1);
  }

  PreAuthGate gate_{kSmall, fakeClock};
  std::vector<std::unique_ptr<Peer>> peers_;
};

// While a slot is free a newcomer takes it, however many its source holds:
// programs started together on one host all go in. Nor is a holder dropped
// while a slot is free, however long it has stalled: a program whose
// handshake a loaded machine slows keeps its slot beside a growing table.
TEST_F(PreAuthGateTest, ASourceTakesEveryFreeSlot) {
  for (int i = 0; i < kSmall.slots; ++i) {
    fakeNow += 5 * kSmall.stallMs * kMs;  // every earlier holder has stalled
    enter("host");
  }
  EXPECT_EQ(gate_.held(), kSmall.slots);
  EXPECT_EQ(gate_.waiting(), 0);
  EXPECT_EQ(gate_.dropped(), 0u);
  for (const auto& peer : peers_) EXPECT_TRUE(peer->slot.awaitTurn()) << "holds its slot";
}

// Every slot taken: who is dropped for a newcomer, by what each holder has
// done and for how long. Each holder is given as when it came (ms before
// the newcomer) and when it finished its TLS handshake (ms before, or -1:
// not yet), and whether its peer has sent no byte at all (TCP-silent); the
// share of one source here is one slot.
struct VictimCase {
  const char* name;
  std::vector<std::string> sources;
  std::vector<int64_t> cameMsAgo;
  std::vector<int64_t> steppedMsAgo;
  int dropped;  // the holder dropped, -1: none (the newcomer waits)
  const char* newcomer = "newcomer";
  std::vector<int> silent = {};  // the holders whose peers sent nothing
};

class PreAuthVictimTable : public PreAuthGateTest, public ::testing::WithParamInterface<VictimCase> {};

TEST_P(PreAuthVictimTable, DropsTheHolderStalledLongestOrLetsTheNewcomerWait) {
  const VictimCase& c = GetParam();
  const int64_t newcomerAt = fakeNow + 20'000 * kMs;
  std::vector<std::pair<int64_t, int>> events;  // when, which holder (+ 100: its step)
  for (size_t i = 0; i < c.sources.size(); ++i) {
    events.push_back({newcomerAt - c.cameMsAgo[i] * kMs, static_cast<int>(i)});
    if (c.steppedMsAgo[i] >= 0) events.push_back({newcomerAt - c.steppedMsAgo[i] * kMs, 100 + static_cast<int>(i)});
  }
  std::sort(events.begin(), events.end());
  std::vector<Peer*> holders(c.sources.size());
  for (const auto& [when, which] : events) {
    fakeNow = when;
    if (which < 100) {
      const bool silent = std::find(c.silent.begin(), c.silent.end(), which) != c.silent.end();
      holders[which] = &enter(c.sources[which], !silent);
    } else {
      holders[which - 100]->slot.markStep();
    }
  }
  fakeNow = newcomerAt;
  Peer& newcomer = enter(c.newcomer);
  for (size_t i = 0; i < holders.size(); ++i) {
    const bool dropped = static_cast<int>(i) == c.dropped;
    EXPECT_EQ(holders[i]->slot.awaitTurn(), !dropped) << i;
    if (dropped) {
      EXPECT_TRUE(holders[i]->socket->farSeesTheEnd()) << "its socket shut down";
    }
  }
  EXPECT_EQ(gate_.dropped(), c.dropped >= 0 ? 1u : 0u);
  EXPECT_EQ(gate_.waiting(), c.dropped >= 0 ? 0 : 1) << "the newcomer waits";
  EXPECT_EQ(gate_.held(), kSmall.slots);
  if (c.dropped >= 0) {
    EXPECT_TRUE(newcomer.slot.awaitTurn());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PreAuthVictimTable,
    ::testing::Values(
        // Four sources, one slot each (no one over its share).
        VictimCase{"AllBusyWithinTheirStallLimitSoTheNewcomerWaits",
                   {"a", "b", "c", "d"}, {900, 800, 700, 600}, {-1, -1, -1, -1}, -1},
        VictimCase{"ASilentPeerPastTlsGoesBeforeAProgramInItsHandshake",
                   {"a", "b", "c", "d"}, {5000, 300, 4000, 200}, {4990, -1, -1, 190}, 0},
        VictimCase{"ATrickledHandshakeStallsLikeASilentOne",
                   {"a", "b", "c", "d"}, {9000, 300, 200, 100}, {-1, 290, -1, -1}, 0},
        VictimCase{"TheOneStalledLongestNotTheOldest",
                   {"a", "b", "c", "d"}, {9000, 6000, 3000, 1500}, {400, 5900, 2900, -1}, 1},
        VictimCase{"AHandshakeFinishedJustNowIsNotStalled",
                   {"a", "b", "c", "d"}, {9000, 8000, 7000, 6000}, {500, 400, 300, 200}, -1},
        // Source "a" holds three, past its share of one.
        VictimCase{"ASourcePastItsShareLosesFirst",
                   {"a", "a", "a", "d"}, {3000, 2500, 2000, 9000}, {-1, -1, -1, -1}, 0},
        VictimCase{"ASourcePastItsShareLosesOnlyItsStalledOnes",
                   {"a", "a", "a", "d"}, {300, 200, 100, 9000}, {-1, -1, -1, -1}, 3},
        // The newcomer's source holds its share: it displaces its own.
        VictimCase{"ANewcomerAtItsSharesDisplacesItsOwnSourcesStalledOne",
                   {"a", "b", "c", "d"}, {9000, 300, 200, 2000}, {-1, -1, -1, -1}, 3, "d"},
        VictimCase{"ANewcomerAtItsShareWithNoneOfItsOwnStalledDisplacesAnother",
                   {"a", "b", "c", "d"}, {9000, 300, 200, 500}, {-1, -1, -1, -1}, 0, "d"},
        // A holder whose peer has sent nothing goes before one in its
        // handshake, whatever their sources hold; of the silent, the one
        // that came first.
        VictimCase{"ATcpSilentHolderGoesBeforeAHandshakeStalledLonger",
                   {"a", "b", "c", "d"}, {9000, 2000, 200, 100}, {-1, -1, -1, -1}, 1, "newcomer", {1}},
        VictimCase{"ATcpSilentHolderGoesBeforeASourcePastItsShare",
                   {"a", "a", "a", "d"}, {3000, 2500, 2000, 1500}, {-1, -1, -1, -1}, 3, "newcomer", {3}},
        VictimCase{"OfTheTcpSilentTheOneThatCameFirst",
                   {"a", "b", "c", "d"}, {9000, 5000, 3000, 100}, {-1, -1, -1, -1}, 1, "newcomer", {1, 2}},
        VictimCase{"ATcpSilentHolderWithinItsStallLimitIsKept",
                   {"a", "b", "c", "d"}, {9000, 500, 300, 100}, {-1, -1, -1, -1}, 0, "newcomer", {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// A waiting newcomer goes in when a slot is given back, the one from the
// source that holds fewest first, whatever the order they came in.
TEST_F(PreAuthGateTest, AGivenBackSlotGoesToTheWaitingOneWhoseSourceHoldsFewest) {
  for (int i = 0; i < kSmall.slots - 1; ++i) enter("flood");
  Peer& other = enter("other");
  Peer& fromFlood = enter("flood");
  Peer& newSource = enter("new");
  EXPECT_EQ(gate_.waiting(), 2);
  peers_[0]->slot.release();
  EXPECT_TRUE(newSource.slot.awaitTurn());
  EXPECT_EQ(gate_.waiting(), 1);
  other.slot.release();
  EXPECT_TRUE(fromFlood.slot.awaitTurn());
  EXPECT_EQ(gate_.dropped(), 0u);
}

// Past waitingMax, when every waiting peer has sent bytes, the latest
// newcomer of the source with the most connections in the gate is closed;
// a source with few keeps its place.
TEST_F(PreAuthGateTest, PastTheWaitingBoundTheLatestOfTheLargestSourceIsClosed) {
  for (int i = 0; i < kSmall.slots; ++i) enter("flood");
  Peer& few = enter("few");
  for (int i = 0; i < kSmall.waitingMax - 1; ++i) enter("flood");
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  Peer& last = enter("flood");
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  EXPECT_FALSE(last.slot.awaitTurn());
  EXPECT_TRUE(last.socket->farSeesTheEnd());
  peers_[0]->slot.release();
  EXPECT_TRUE(few.slot.awaitTurn()) << "kept its place, and went in first";
  Peer& fewAgain = enter("few");
  Peer& fromFlood = *peers_[kSmall.slots + 1];
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  Peer& more = enter("flood");
  EXPECT_FALSE(more.slot.awaitTurn());
  peers_[1]->slot.release();
  EXPECT_TRUE(fewAgain.slot.awaitTurn());
  peers_[2]->slot.release();
  EXPECT_TRUE(fromFlood.slot.awaitTurn());
}

// Past waitingMax, a waiting connection whose peer has sent nothing goes
// first, the one silent longest, whatever the sources hold: sources of one
// silent connection each, more of them than the list holds, do not cut the
// program that came last from a source of its own, nor a program's
// connection whose ClientHello came after it waited.
TEST_F(PreAuthGateTest, PastTheWaitingBoundTheWaitingPeerSilentLongestIsClosed) {
  for (int i = 0; i < kSmall.slots; ++i) enter("holder" + std::to_string(i));
  Peer& early = enter("early", /*heard=*/false);  // its ClientHello comes later
  for (int i = 0; i < kSmall.waitingMax - 1; ++i) enter("silent" + std::to_string(i), false);
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  fakeNow += kPreAuthProgressGraceMs * kMs;  // silent past their grace
  sendByte(early);
  Peer& program = enter("program");
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  Peer& firstSilent = *peers_[kSmall.slots + 1];
  ASSERT_TRUE(firstSilent.socket->farSeesTheEnd()) << "silent longest";
  EXPECT_FALSE(firstSilent.slot.awaitTurn());
  Peer& lateSilent = enter("late", false);
  ASSERT_TRUE(peers_[kSmall.slots + 2]->socket->farSeesTheEnd()) << "silent longer than the newcomer";
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  EXPECT_TRUE(program.socket->stillCarriesBytes()) << "the program waits on";
  EXPECT_TRUE(lateSilent.socket->stillCarriesBytes());
  peers_[0]->slot.release();
  EXPECT_TRUE(early.slot.awaitTurn()) << "it had sent its bytes while it waited";
}

// A program's ClientHello follows its connect at once, but is often not in
// yet when the gate first looks. At a waiting list full of peers that have
// sent bytes (a trickled-handshake flood from one address), a newcomer
// silent for less than its grace is closed only as a peer with bytes would
// be: past the waiting bound the flood's latest is closed, not the
// newcomer, and once its ClientHello is in, the newcomer, of a source
// holding nothing, goes in first. Past its grace, still silent, it is
// closed first.
class PreAuthGraceTest : public PreAuthGateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PreAuthGraceTest, ANewcomerSilentWithinItsGraceIsClosedOnlyAsOneWithBytes) {
  const bool pastGrace = GetParam();
  for (int i = 0; i < kSmall.slots + kSmall.waitingMax - 1; ++i) enter("flood");
  Peer& program = enter("program", /*heard=*/false);
  fakeNow += (pastGrace ? kPreAuthProgressGraceMs : kPreAuthProgressGraceMs / 2) * kMs;
  Peer& latest = enter("flood");
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  if (pastGrace) {
    EXPECT_TRUE(program.socket->farSeesTheEnd()) << "the program closed";
    EXPECT_TRUE(latest.socket->stillCarriesBytes());
    return;
  }
  EXPECT_TRUE(latest.socket->farSeesTheEnd()) << "the flood's latest closed";
  sendByte(program);  // its ClientHello comes in
  fakeNow += kPreAuthAskEveryMs * kMs;
  Peer& firstFlood = *peers_[kSmall.slots];
  peers_[0]->slot.release();
  EXPECT_TRUE(program.slot.awaitTurn()) << "kept, and went in first";
  peers_[1]->slot.release();
  EXPECT_TRUE(firstFlood.slot.awaitTurn());
}

INSTANTIATE_TEST_SUITE_P(Newcomer, PreAuthGraceTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "PastItsGrace" : "WithinItsGrace"); });

// Of the waiting, the one whose first TLS record is whole goes in first,
// then one with part of it, then one that sent nothing, whatever the order
// they came in: a program's ClientHello before a flood's first byte. A
// whole record that holds only part of its handshake message (a flood may
// send a tiny one and stall) is a part, not the whole: it goes after the
// whole one that came later, and among the parts by when it came.
// Before, any byte counted as heard from, and the one-byte peer that came
// first went first.
TEST_F(PreAuthGateTest, AWholeFirstRecordGoesInBeforeAPartOfOneBeforeNone) {
  for (int i = 0; i < kSmall.slots; ++i) enter("holder" + std::to_string(i));
  Peer& none = enter("none", /*heard=*/false);
  Peer& fragment = enter("fragment", /*heard=*/false);
  Peer& partial = enter("partial");  // the byte 0x16
  Peer& whole = enter("whole", /*heard=*/false);
  // A 1-byte record of a handshake message; a 5-byte record of a whole
  // message of one byte.
  const uint8_t tiny[] = {0x16, 0x03, 0x01, 0x00, 0x01, 0x01};
  const uint8_t record[] = {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00};
  ASSERT_EQ(::send(fragment.socket->far, tiny, sizeof tiny, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof tiny));
  ASSERT_EQ(::send(whole.socket->far, record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
  fakeNow += kPreAuthAskEveryMs * kMs;
  int holder = 0;
  for (Peer* next : {&whole, &fragment, &partial, &none}) {
    peers_[holder++]->slot.release();
    EXPECT_TRUE(next->slot.awaitTurn()) << next->source;
  }
  EXPECT_EQ(gate_.dropped(), 0u);
}

// Past waitingMax, a waiting peer whose first record has stood still past
// its grace is closed before a newcomer still within its own, though the
// stalled one sent a byte and the newcomer nothing yet: a thousand sources
// of one connection that sends 0x16 and stalls do not cut a program.
// Before, a byte counted as heard from for good, and the newcomer not yet
// heard from was the one closed.
TEST_F(PreAuthGateTest, PastTheWaitingBoundAOneBytePeerStoodStillGoesBeforeANewcomer) {
  for (int i = 0; i < kSmall.slots; ++i) enter("holder" + std::to_string(i));
  for (int i = 0; i < kSmall.waitingMax; ++i) enter("oneByte" + std::to_string(i));
  fakeNow += kPreAuthProgressGraceMs * kMs;
  Peer& program = enter("program", /*heard=*/false);
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  EXPECT_TRUE(peers_[kSmall.slots]->socket->farSeesTheEnd()) << "the one stalled longest";
  EXPECT_TRUE(program.socket->stillCarriesBytes()) << "the program waits on";
}

// A waiting list full of whole ClientHellos, each of a source of its own,
// has nobody it may close: they wait on the daemon, not on their peers.
// The door then has no room, so newcomers wait in the listen queue; a
// slot given back makes room again.
TEST_F(PreAuthGateTest, AWaitingListOfWholeRecordsClosesNobodyAndHasNoRoom) {
  const uint8_t record[] = {0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00};
  for (int i = 0; i < kSmall.slots; ++i) enter("holder" + std::to_string(i));
  EXPECT_TRUE(gate_.awaitRoom(0));
  for (int i = 0; i < kSmall.waitingMax; ++i) {
    Peer& peer = enter("hello" + std::to_string(i), /*heard=*/false);
    ASSERT_EQ(::send(peer.socket->far, record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
  }
  fakeNow += 10 * kPreAuthProgressGraceMs * kMs;
  EXPECT_FALSE(gate_.awaitRoom(0));
  EXPECT_EQ(gate_.waiting(), kSmall.waitingMax);
  for (size_t i = kSmall.slots; i < peers_.size(); ++i) {
    EXPECT_TRUE(peers_[i]->socket->stillCarriesBytes()) << "none closed: " << i;
  }
  peers_[0]->slot.release();
  EXPECT_TRUE(gate_.awaitRoom(0));
}

// A loopback TCP connection: near is the daemon's end, far the peer's.
struct TcpPair {
  int near = -1;
  int far = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
    } else {
      far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "no connect";
      near = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (listener >= 0) ::close(listener);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
  ~TcpPair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  static void sendAll(int socket, std::span<const uint8_t> bytes) {
    ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // in, and a later millisecond
  }
  // The far end reads to the end of the stream within a second.
  bool farSeesTheEnd() const {
    uint8_t bytes[512];
    for (pollfd ready{far, POLLIN, 0}; ::poll(&ready, 1, 1000) == 1;) {
      const ssize_t got = ::recv(far, bytes, sizeof bytes, MSG_DONTWAIT);
      if (got <= 0) return got == 0;
    }
    return false;
  }
};

// Under pressure (the waiting list full) a holder is dropped once its peer
// owes bytes for pressureStallMs, long before its step stalls (stallMs): a
// peer that sent the byte 0x16 and stops (the daemon owes it nothing), or
// one whose ClientHello the daemon answered. Bytes from the peer put that
// off once, to pressureStallMs after they were seen, and restart nothing:
// a one-byte peer that sends more, or one that answers the daemon's bytes
// a byte every 100 ms, goes within twice pressureStallMs, well before 1 s
// (its wait, 800 ms). A holder whose ClientHello the daemon has not
// answered yet is kept, and so is one whose peer answered when the daemon
// steps on the answer within pressureStallMs (here 100 ms later); so is
// every holder while the waiting list has room. On the real clock and
// loopback TCP: the waiting newcomer goes in once the holder is dropped, or
// gives up at its wait.
struct PressureCase {
  const char* name;
  bool wholeRecord;    // the peer sent a whole first record, else the byte 0x16
  bool daemonAnswers;  // the daemon's end sends after the holder took its slot
  bool peerAnswers;    // the peer sends again after that
  bool daemonSteps;    // the daemon completes a step 100 ms after the newcomer came
  bool peerTrickles;   // the peer sends a byte every 100 ms meanwhile
  int32_t waitingMax;  // 1: the newcomer fills the list
  bool dropped;
};

class PreAuthPressureTable : public ::testing::TestWithParam<PressureCase> {};

TEST_P(PreAuthPressureTable, AHolderThatOwesBytesIsDroppedAfterThePressureStallOnlyUnderPressure) {
  const PressureCase& c = GetParam();
  PreAuthGate gate({.slots = 1, .waitingMax = c.waitingMax, .stallMs = 5000, .waitMs = 800, .pressureStallMs = 300});
  TcpPair holder, newcomer;
  const std::vector<uint8_t> record = {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00};
  TcpPair::sendAll(holder.far, c.wholeRecord ? std::span<const uint8_t>(record) : std::span(record).first(1));
  PreAuthSlot held = gate.enter("holder", holder.near);
  ASSERT_TRUE(held.awaitTurn());
  const auto begun = std::chrono::steady_clock::now();
  if (c.daemonAnswers) TcpPair::sendAll(holder.near, std::vector<uint8_t>(100, 0x16));
  if (c.peerAnswers) TcpPair::sendAll(holder.far, std::vector<uint8_t>(6, 0x14));
  TcpPair::sendAll(newcomer.far, record);
  std::jthread holderSide([&](const std::stop_token& stop) {
    const auto every = std::chrono::milliseconds(100);
    for (auto next = std::chrono::steady_clock::now() + every; !stop.stop_requested(); next += every) {
      std::this_thread::sleep_until(next);
      if (c.daemonSteps) return held.markStep();
      const uint8_t byte = 0x17;
      if (c.peerTrickles) ::send(holder.far, &byte, 1, MSG_NOSIGNAL);
    }
  });
  PreAuthSlot waiting = gate.enter("newcomer", newcomer.near);
  EXPECT_EQ(waiting.awaitTurn(), c.dropped);
  EXPECT_EQ(gate.dropped(), c.dropped ? 1u : 0u);
  if (c.dropped) {
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(290)) << "not before its stall";
    EXPECT_TRUE(holder.farSeesTheEnd());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PreAuthPressureTable,
    ::testing::Values(PressureCase{"AOneBytePeer", false, false, false, false, false, 1, true},
                      PressureCase{"AOneBytePeerWithRoomInTheWaitingList", false, false, false, false, false, 4, false},
                      PressureCase{"AOneBytePeerThatSentMore", false, false, true, false, false, 1, true},
                      PressureCase{"AClientHelloTheDaemonAnswered", true, true, false, false, false, 1, true},
                      PressureCase{"AClientHelloNotAnsweredYet", true, false, false, false, false, 1, false},
                      PressureCase{"APeerThatAnsweredTheDaemon", true, true, true, true, false, 1, false},
                      PressureCase{"APeerTricklingAByteAfterTheDaemonsBytes", true, true, false, false, true, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// On the real clock: a waiting newcomer goes in once a holder stalls, with
// no other connection coming or going, and one with no holder stalling
// gives up at its wait's end.
TEST(PreAuthGateWaitTest, AWaitingNewcomerGoesInWhenAHolderStallsOrGivesUpAtItsDeadline) {
  PreAuthGate gate({.slots = 1, .waitingMax = 4, .stallMs = 100, .waitMs = 150});
  SocketPair holder, newcomer, late;
  const auto begun = std::chrono::steady_clock::now();
  PreAuthSlot held = gate.enter("a", holder.near);
  ASSERT_TRUE(held.awaitTurn());
  PreAuthSlot waiting = gate.enter("b", newcomer.near);
  EXPECT_TRUE(waiting.awaitTurn());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(100)) << "once it stalled";
  EXPECT_TRUE(holder.farSeesTheEnd());
  EXPECT_EQ(gate.dropped(), 1u);

  waiting.markStep();
  gate.setLimits({.slots = 1, .waitingMax = 4, .stallMs = 60000, .waitMs = 150});
  PreAuthSlot tooLate = gate.enter("c", late.near);
  EXPECT_FALSE(tooLate.awaitTurn());
  EXPECT_EQ(gate.waiting(), 0) << "its place given back";
  EXPECT_EQ(gate.held(), 1);
}

// A connection's thread may close its socket (a failed handshake closes the
// stream) while the gate still holds its slot, and the next socket opened
// gets the same number. Dropping the old connection must then not strike
// the newcomer, and must still end the old connection's socket.
TEST_F(PreAuthGateTest, DroppingAConnectionWhoseThreadClosedItsSocketSparesTheNextSocket) {
  gate_.setLimits({.slots = 1, .waitingMax = 1, .stallMs = 1000, .waitMs = 10000});
  SocketPair old;
  PreAuthSlot oldSlot = gate_.enter("peer", old.near);
  SocketPair newcomer = old.closeNearAndReuseItsNumber();

  fakeNow += 2000 * kMs;
  SocketPair next;
  PreAuthSlot nextSlot = gate_.enter("peer", next.near);  // the old one stalled: dropped
  EXPECT_EQ(gate_.dropped(), 1u);
  EXPECT_EQ(gate_.held(), 1);
  EXPECT_TRUE(newcomer.stillCarriesBytes()) << "the reused number was shut down";
  EXPECT_TRUE(old.farSeesTheEnd()) << "the old connection's socket was not shut down";
}

}  // namespace
}  // namespace ot
