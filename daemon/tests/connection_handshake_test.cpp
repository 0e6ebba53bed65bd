// The connection handler from the TLS handshake to the first frame, against
// a daemon in this process over loopback TLS: the AUTH table with its BYE
// texts and log lines, the first frame's limits (deadline, 64 KiB, trickle,
// kinds other than AUTH), the TLS deadline for a silent TCP client while a
// second one is served, the cap on connections not yet authenticated, the
// greeting's figures, and PING/PONG.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "daemon/testing/resident_memory.h"
#include "daemon/tests/daemon_fixture.h"
#include "protocol/heartbeat.h"
#include "protocol/testing/raw_frames.h"
#include "runtime/base/host_facts.h"
#include "runtime/base/sha256.h"
#include "runtime/frame/frame_fields.h"

namespace ot {
namespace {

using testing::Bytes;
using testing::PayloadBuilder;
using testing::ScriptedPeer;
using Clock = std::chrono::steady_clock;

using AuthBuilder = std::function<Bytes(const std::vector<uint8_t>& nonce)>;

// Builds the PROOF a program would send for this nonce and secret. The span has a fixed extent of
// kHandshakeBytes, so the nonce must hold at least that many bytes; only that many are read.
Bytes proofOf(const std::vector<uint8_t>& nonce, std::string_view secret) {
  HandshakeBytes proof =
      handshakeProof(std::span<const uint8_t, kHandshakeBytes>(nonce.data(), kHandshakeBytes), secret);
  return Bytes(proof.begin(), proof.end());
}

// One row of the AUTH table: the daemon's secret, how the program builds its AUTH, the reply the
// program must get, and the first line the daemon must log about it.
struct AuthCase {
  const char* name;
  const char* daemonSecret;  // OT_PAR_SECRET of the daemon; null: unset
  AuthBuilder auth;
  std::string answer;  // "OK", or "BYE <WHY>"
  std::string line;    // the daemon's line about it
};

// Returns a builder for the AUTH payload. An empty optional leaves its field out of the payload
// entirely, so the table can test a missing VERSION, LAYOUT or PROOF apart from a wrong one.
AuthBuilder authWith(uint32_t proto, std::optional<std::string> version,
                     std::optional<uint32_t> layout, std::string secret,
                     std::optional<size_t> proofLength = kHandshakeBytes) {
  // Everything is captured by value, so each builder stays valid inside the Values table after
  // authWith returns, and it can be called again with the same nonce.
  return [=](const std::vector<uint8_t>& nonce) {
    PayloadBuilder b;
    b.u32("PROTO", proto);
    if (version) b.text("VERSION", *version);
    if (layout) b.u32("LAYOUT", *layout);
    // resize cuts or pads the real proof. With a length of 31 the last byte is dropped; with 33
    // one 0x5a byte is appended. Either way the proof no longer matches the expected one.
    if (proofLength) {
      Bytes proof = proofOf(nonce, secret);
      proof.resize(*proofLength, 0x5a);
      b.field("PROOF", proof);
    }
    return b.bytes();
  };
}

const uint32_t kOwnLayout = 2049;  // this machine: little-endian, 8-byte pointers
// One BYE reason covers a secret mismatch, a version mismatch, a wrong protocol and a bad or
// missing proof, as the table's rows show. The program's reply does not tell these apart; only the
// daemon's log line does.
const char* const kWrongSecret = "version or pool secret";

class ConnectionAuthTable : public testing::DaemonTest,
                            public ::testing::WithParamInterface<AuthCase> {
 protected:
  // Unset before the base teardown, so a secret set by one case does not carry over into the next
  // case's daemon.
  void TearDown() override {
    unsetenv("OT_PAR_SECRET");
    DaemonTest::TearDown();
  }
};

TEST_P(ConnectionAuthTable, AnswersAndLogs) {
  const AuthCase& c = GetParam();
  // Set before start() so that the daemon started for this case sees it.
  if (c.daemonSecret != nullptr) setenv("OT_PAR_SECRET", c.daemonSecret, 1);
  start();
  auto peer = ScriptedPeer::connectTo("127.0.0.1", port());
  ASSERT_TRUE(peer);
  std::optional<Hello> hello = peer->awaitHello();
  ASSERT_TRUE(hello && hello->nonce);
  // The proof is built from the nonce in this connection's greeting, so it matches only this link.
  ASSERT_TRUE(peer->send(FrameKind::Auth, c.auth(*hello->nonce)));
  auto reply = peer->receive(5000);
  ASSERT_TRUE(reply);
  if (reply->is(FrameKind::Ok)) {
    std::optional<HandshakeBytes> token = readOkToken(reply->payload);
    ASSERT_TRUE(token);
    // TOKEN = SHA-256(NONCE || PROOF)
    Bytes proof = *readAuth(c.auth(*hello->nonce)).proof;
    Bytes both = *hello->nonce;
    both.insert(both.end(), proof.begin(), proof.end());
    Sha256Digest expected = sha256(both.data(), both.size());
    EXPECT_EQ(Bytes(token->begin(), token->end()), Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(c.answer, "OK");
  } else {
    ASSERT_TRUE(reply->is(FrameKind::Bye));
    EXPECT_EQ("BYE " + readByeReason(reply->payload).value_or("?"), c.answer);
    // After a BYE the daemon must also drop the TCP link, not just stop answering.
    EXPECT_TRUE(peer->closedWithin(5000)) << "the link closes after BYE";
  }
  peer->close();
  std::vector<std::string> seen = lines();
  ASSERT_FALSE(seen.empty());
  // The daemon's first line names the outcome. For a refusal, the expected line carries the
  // version and protocol, or both layouts, as the program stated them.
  EXPECT_EQ(seen.front(), c.line);
  if (c.answer == "OK") {
    // Once an accepted program closes its link, the session ends and the daemon's last line
    // reports that it went away.
    EXPECT_EQ(seen.back(), "otd: the program went away");
  }
}

// The lambda turns each row's name into the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Auth, ConnectionAuthTable,
    ::testing::Values(
        AuthCase{"open_daemon_takes_the_proof_of_the_nonce_alone", nullptr,
                 authWith(8, "1.0.4", kOwnLayout, ""), "OK", "otd: a program connected"},
        AuthCase{"same_secret", "s3cret", authWith(8, "1.0.4", kOwnLayout, "s3cret"), "OK",
                 "otd: a program connected"},
        AuthCase{"secret_on_the_daemon_only", "s3cret", authWith(8, "1.0.4", kOwnLayout, ""),
                 std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version 1.0.4, protocol 8"},
        AuthCase{"secret_on_the_program_only", nullptr,
                 authWith(8, "1.0.4", kOwnLayout, "s3cret"), std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version 1.0.4, protocol 8"},
        AuthCase{"foreign_layout", nullptr, authWith(8, "1.0.4", 0x0402, ""),
                 "BYE another data layout",
                 "otd: a program declined: big-endian, 4-byte pointers, here little-endian, "
                 "8-byte pointers"},
        AuthCase{"no_layout_reads_as_0", nullptr, authWith(8, "1.0.4", std::nullopt, ""),
                 "BYE another data layout",
                 "otd: a program declined: big-endian, 0-byte pointers, here little-endian, "
                 "8-byte pointers"},
        AuthCase{"protocol_7_is_judged_by_version_not_layout", nullptr,
                 authWith(7, "1.0.4", 0x0402, ""), std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version 1.0.4, protocol 7"},
        AuthCase{"no_version", nullptr, authWith(8, std::nullopt, kOwnLayout, ""),
                 std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version ?, protocol 8"},
        AuthCase{"other_version", nullptr, authWith(8, "1.0.3", kOwnLayout, ""),
                 std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version 1.0.3, protocol 8"},
        AuthCase{"version_with_a_line_feed_is_logged_harmless", nullptr,
                 authWith(8, "1.0\notd: a program connected", kOwnLayout, ""),
                 std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version 1.0?otd: a program connected, protocol 8"},
        AuthCase{"proof_of_31_bytes", nullptr, authWith(8, "1.0.4", kOwnLayout, "", 31),
                 std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version 1.0.4, protocol 8"},
        AuthCase{"proof_of_33_bytes", nullptr, authWith(8, "1.0.4", kOwnLayout, "", 33),
                 std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version 1.0.4, protocol 8"},
        AuthCase{"no_proof", nullptr, authWith(8, "1.0.4", kOwnLayout, "", std::nullopt),
                 std::string("BYE ") + kWrongSecret,
                 "otd: a program declined: version 1.0.4, protocol 8"}),
    [](const auto& info) { return std::string(info.param.name); });

using ConnectionTest = testing::DaemonTest;

TEST_F(ConnectionTest, TheGreetingCarriesTheDaemonsFigures) {
  gpu().setDepth(2);
  gpu().setTileFloor(8192);
  // 3 GiB total and 1 GiB free, which the greeting must repeat exactly.
  gpu().setDeviceMemory(uint64_t{3} << 30, uint64_t{1} << 30);
  auto second = std::make_shared<FakeGpuWorker>("fake:second");
  // The expected greeting below carries the first fake's ident, depth and floor. This second
  // worker's depth and floor of 100 must leave them unchanged.
  second->setDepth(-1);  // an unsigned 2^32-1 lowers nothing
  second->setTileFloor(100);
  gpus_.push_back(second);
  setenv("OT_PAR_MACHINE", "lab-7", 1);
  start();
  auto peer = ScriptedPeer::connectTo("127.0.0.1", port());
  ASSERT_TRUE(peer);
  std::optional<Hello> hello = peer->awaitHello();
  unsetenv("OT_PAR_MACHINE");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->proto, 8u);
  ASSERT_TRUE(hello->nonce);
  // The greeting's nonce is 32 bytes here.
  EXPECT_EQ(hello->nonce->size(), 32u);
  EXPECT_EQ(hello->version, "1.0.4");
  EXPECT_EQ(hello->ident, "fake:gpu");
  EXPECT_EQ(hello->depth, 2u);
  EXPECT_EQ(hello->floor, 8192u);
  EXPECT_EQ(hello->vramTotal, uint64_t{3} << 30);
  EXPECT_EQ(hello->vramFree, uint64_t{1} << 30);
  EXPECT_GT(hello->ramTotal, 0u);
  // The greeting's layout must equal this machine's own figure from dataLayout().
  EXPECT_EQ(hello->layout, dataLayout());
  peer->close();
  lines();
}

TEST_F(ConnectionTest, BothLinksGetTheirOwnNonceAndNumber) {
  start();
  auto control = ScriptedPeer::connectTo("127.0.0.1", port());
  ASSERT_TRUE(control);
  std::optional<Hello> first = control->awaitHello();
  // The control link authenticates with no secret, matching a daemon started without
  // OT_PAR_SECRET.
  ASSERT_TRUE(first && control->sendAuth(*first, "", dataLayout()));
  auto ok = control->expect(FrameKind::Ok, 5000);
  ASSERT_TRUE(ok);
  auto results = ScriptedPeer::connectTo("127.0.0.1", port());
  ASSERT_TRUE(results);
  std::optional<Hello> second = results->awaitHello();
  ASSERT_TRUE(second);
  EXPECT_NE(first->nonce, second->nonce);
  // The results link opens with RESULTS carrying the control link's token instead of AUTH, and
  // this attaches it to that session.
  ASSERT_TRUE(results->send(FrameKind::Results, resultsPayload(*readOkToken(*ok))));
  EXPECT_TRUE(results->expect(FrameKind::Ok, 5000));
  {
    // The counter is read under sessionsLock because the daemon's own threads change it. Two links
    // so far give 2.
    std::lock_guard<Mutex> hold(daemonState().sessionsLock);
    EXPECT_EQ(daemonState().connectionCounter, 2u);
  }
  // A second RESULTS for the same session finds it attached.
  auto again = ScriptedPeer::connectTo("127.0.0.1", port());
  ASSERT_TRUE(again && again->awaitHello());
  // The same token again: the session already has its results link, so the answer is BYE "no such
  // session".
  ASSERT_TRUE(again->send(FrameKind::Results, resultsPayload(*readOkToken(*ok))));
  auto bye = again->expect(FrameKind::Bye, 5000);
  ASSERT_TRUE(bye);
  EXPECT_EQ(readByeReason(*bye), "no such session");
  control->close();
  // Closing the control link ends the session, and the results link attached to it must close too.
  EXPECT_TRUE(results->closedWithin(5000)) << "the results link ends with its session";
  lines();
}

// First frames that are not a program's AUTH or RESULTS end the link
// without a word: silence past the deadline, PING, RESULTS without TOKEN.
TEST_F(ConnectionTest, OtherFirstFramesAndSilenceCloseWithoutALine) {
  // Set before start() so that the daemon uses a 300 ms first-frame deadline.
  daemonState().timeouts.firstFrameMs = 300;
  start();
  struct Opening {
    const char* name;
    std::function<void(ScriptedPeer&)> send;
    int32_t closedWithinMs;
  };
  const Opening openings[] = {
      {"silence", [](ScriptedPeer&) {}, 3000},
      {"ping", [](ScriptedPeer& p) { p.send(FrameKind::Ping, pingPayload({.sent = 5})); }, 3000},
      {"results_without_token", [](ScriptedPeer& p) { p.send(FrameKind::Results); }, 3000},
      {"unknown_kind", [](ScriptedPeer& p) { p.sendWord("HOWDY"); }, 3000},
  };
  for (const Opening& opening : openings) {
    SCOPED_TRACE(opening.name);
    auto peer = ScriptedPeer::connectTo("127.0.0.1", port());
    ASSERT_TRUE(peer && peer->awaitHello());
    opening.send(*peer);
    auto begun = Clock::now();
    EXPECT_TRUE(peer->closedWithin(opening.closedWithinMs));
    if (std::string_view(opening.name) == "silence") {
      // The bound is 250 rather than 300 ms. The timer here starts only after the greeting
      // arrives, while the daemon's deadline may have started earlier.
      EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(250)) << "closed at the deadline";
    }
  }
  // None of these four openings may produce a log line.
  EXPECT_TRUE(lines().empty());
}

// A first frame that announces 4 GiB (or just over the 64 KiB cap), and
// one trickled a byte at a time, end their links quickly and cost nothing.
TEST_F(ConnectionTest, FirstFramesAreBoundedInLengthAndTime) {
  daemonState().timeouts.firstFrameMs = 600;
  start();
  const int64_t before = testing::residentBytes();
  // Both lengths exceed the cap on frames before AUTH: 0xFFFFFFFF announces 4 GiB, and the other
  // is one byte over the cap.
  for (uint32_t length : {0xFFFFFFFFu, kFrameCapBeforeAuth + 1}) {
    SCOPED_TRACE(length);
    // At once, not at the 600 ms deadline: the quickest of three within 500 ms.
    auto quickest = Clock::duration::max();
    // Three attempts each, judged by the quickest. One slow attempt on a busy machine does not
    // fail the test, but a close at the 600 ms deadline would.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto peer = ScriptedPeer::connectTo("127.0.0.1", port());
      ASSERT_TRUE(peer && peer->awaitHello());
      ASSERT_TRUE(peer->sendRaw(testing::frameHeader("AUTH", length)));
      auto begun = Clock::now();
      EXPECT_TRUE(peer->closedWithin(3000));
      quickest = std::min(quickest, Clock::now() - begun);
    }
    EXPECT_LT(quickest, std::chrono::milliseconds(500)) << "closed at once";
  }
  // Resident memory may grow by less than 32 MiB, so the daemon must not allocate the announced
  // length.
  EXPECT_LT(testing::residentBytes() - before, int64_t{32} << 20);

  auto trickler = ScriptedPeer::connectTo("127.0.0.1", port());
  ASSERT_TRUE(trickler && trickler->awaitHello());
  Bytes frame = testing::frameBytes("AUTH", Bytes(100, 1));
  auto begun = Clock::now();
  bool closed = false;
  // Each byte is followed by a wait of up to 100 ms. A frame of at least 100 bytes would take over
  // 10 s to trickle in, unless one 600 ms deadline covers the whole frame rather than each byte.
  for (uint8_t byte : frame) {
    if (!trickler->sendRaw(std::span<const uint8_t>(&byte, 1))) break;
    if (trickler->closedWithin(100)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  // 2500 ms leaves room for the 600 ms deadline plus one 100 ms wait and scheduling, but falls far
  // short of a per-byte deadline.
  EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(2500)) << "one deadline for the whole";
  EXPECT_TRUE(lines().empty());
}

// TCP clients that never start TLS, all from this one address, each take a
// pre-authentication slot while one is free: a program (from the same
// address) is served while 64, then 200, are held, and every one of them is
// closed at the handshake deadline.
TEST_F(ConnectionTest, SilentTcpClientsFromOneAddressDoNotKeepAProgramOut) {
  // The TLS handshake deadline is set to 1500 ms, before start() so that the daemon reads it.
  setenv("OT_TLS_TEST_DEADLINE_MS", "1500", 1);
  start();
  std::vector<SocketRef> silent;
  auto begun = Clock::now();
  // First 64 silent sockets are held, then 136 more for 200 in all, and a program is served at
  // each step.
  for (int held : {64, 200}) {
    SCOPED_TRACE(held);
    while (static_cast<int>(silent.size()) < held) {
      silent.push_back(connectSocket("127.0.0.1", port(), 2000));
      ASSERT_TRUE(silent.back());
      // Each is taken in before the next comes, so that the program below
      // meets them all in the door. Once the first may have met its
      // deadline (and left the table) the count no longer tells.
      const PreAuthGate& gate = daemon_->preAuthGate();
      // Waits at most 5 s per socket, and never past 1200 ms after the first one. That stays under
      // the 1500 ms deadline, before any silent socket can have left the gate.
      const auto patience = std::min(Clock::now() + std::chrono::seconds(5), begun + std::chrono::milliseconds(1200));
      // Once held, waiting and dropped together reach the number of sockets opened, the gate has
      // taken in every one of them.
      while (gate.held() + gate.waiting() + gate.dropped() < silent.size() && Clock::now() < patience) {
        std::this_thread::yield();
      }
    }
    auto links = program();
    ASSERT_TRUE(links) << "served beside the silent ones";
    EXPECT_TRUE(links->ping());
  }
  // None of the 200 were turned away for lack of room.
  EXPECT_EQ(daemon_->preAuthGate().dropped(), 0u) << "the table had room for them all";
  // Every silent one is closed by the daemon at the deadline.
  for (const SocketRef& socket : silent) {
    ASSERT_TRUE(waitReadable(*socket, 5000));
    char byte;
    // A return of 0 or less means end of stream or an error, so the daemon has closed the socket
    // rather than sent data.
    EXPECT_LE(::recv(socket->handle(), &byte, 1, 0), 0) << "closed by the daemon";
  }
  // Sockets opened up to about 1200 ms in, with a 1500 ms deadline, cannot all be closed before
  // 1300 ms.
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(1300)) << "the last at the deadline";
  unsetenv("OT_TLS_TEST_DEADLINE_MS");
  std::vector<std::string> seen = lines();
  // Each of the 200 silent sockets is logged once as failing the TLS handshake.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "otd: a connection failed the TLS handshake"), 200);
}

TEST_F(ConnectionTest, ASilentClientInTlsDoesNotDelayAProgram) {
  start();
  // This plain TCP connection never starts TLS and holds its handshake slot while the program
  // connects.
  auto silent = connectSocket("127.0.0.1", port(), 2000);
  ASSERT_TRUE(silent);
  auto begun = Clock::now();
  {
    auto links = program();
    ASSERT_TRUE(links);
    EXPECT_TRUE(links->ping());
  }
  // The program must finish its handshake and ping well before the silent client's TLS deadline
  // would free anything.
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(3));
  closeSocket(*silent);
  lines();
}

TEST_F(ConnectionTest, PongEchoesSentAndKindAndNeverThePad) {
  start();
  auto links = program();
  ASSERT_TRUE(links);
  ASSERT_TRUE(links->control->send(
      FrameKind::Ping, pingPayload({.sent = 0x1122334455667788, .kind = 1, .padBytes = 1 << 20})));
  auto pong = links->expect(FrameKind::Pong);
  ASSERT_TRUE(pong);
  Pong read = readPong(*pong);
  EXPECT_EQ(read.sent, 0x1122334455667788u);
  EXPECT_EQ(read.kind, 1);
  // The expected figures are one available and nothing queued on this fresh daemon.
  EXPECT_EQ(read.available, 1);
  EXPECT_EQ(read.queued, 0u);
  EXPECT_FALSE(findField(*pong, "PAD"));
  EXPECT_LT(pong->size(), 100u);

  // A PING with an empty payload is still answered, and the missing SENT and KIND read back as 0.
  ASSERT_TRUE(links->control->send(FrameKind::Ping));  // no SENT, no KIND
  pong = links->expect(FrameKind::Pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(readPong(*pong).sent, 0u);
  EXPECT_EQ(readPong(*pong).kind, 0);
  links->control->close();
  lines();
}

}  // namespace
}  // namespace ot
