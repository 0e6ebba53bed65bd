// The handshake: proof and token against SHA-256 vectors, the daemon's AUTH
// decision table and the program's HELLO checks, and a whole opening of both
// links over loopback TLS between two scripted peers.
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "protocol/testing/scripted_peer.h"
#include "runtime/base/hex.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::Bytes;
using testing::PayloadBuilder;

HandshakeBytes counting() {
  HandshakeBytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
  return b;
}

std::string hexOf(const HandshakeBytes& bytes) { return hexLower(bytes.data(), bytes.size()); }

const HandshakeBytes kNonce = counting();  // bytes 0, 1, ..., 31

TEST(Proof, MatchesSha256OfNonceAndSecretAndTokenOfNonceAndProof) {
  // sha256(bytes 0..31 || "pool secret") and sha256(bytes 0..31 || that).
  HandshakeBytes proof = handshakeProof(kNonce, "pool secret");
  EXPECT_EQ(hexOf(proof), "d6c37952655b1dd9ff3511bd867416b54b4ee500cc0874283b05b1a84e033b4d");
  EXPECT_EQ(hexOf(sessionToken(kNonce, proof)),
            "3bf317a3d360100e357d27626df5303c0bfdc9c7f04ea8483e0bc23badee68e4");
  // The open handshake: the proof covers the nonce alone.
  HandshakeBytes open = handshakeProof(kNonce, "");
  EXPECT_EQ(hexOf(open), "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
  EXPECT_EQ(hexOf(sessionToken(kNonce, open)),
            "03b30be35e5688fed3d04b75edaf0fa9e19c3784ed117947d4998f538c76237e");
}

TEST(Proof, PoolSecretComesFromTheEnvironmentAtEachCall) {
  unsetenv("OT_PAR_SECRET");
  EXPECT_EQ(poolSecret(), "");
  setenv("OT_PAR_SECRET", "s3", 1);
  EXPECT_EQ(poolSecret(), "s3");
  setenv("OT_PAR_SECRET", std::string(4096, 'x').c_str(), 1);  // over long reads as unset
  EXPECT_EQ(poolSecret(), "");
  unsetenv("OT_PAR_SECRET");
}

TEST(Proof, EqualityNeedsTheLengthAndEveryByte) {
  HandshakeBytes proof = handshakeProof(kNonce, "x");
  Bytes same(proof.begin(), proof.end());
  EXPECT_TRUE(handshakeBytesEqual(same, proof));
  Bytes flipped = same;
  flipped[31] ^= 1;
  EXPECT_FALSE(handshakeBytesEqual(flipped, proof));
  EXPECT_FALSE(handshakeBytesEqual(std::span(same).first(31), proof));
  Bytes longer = same;
  longer.push_back(0);
  EXPECT_FALSE(handshakeBytesEqual(longer, proof));
  EXPECT_FALSE(handshakeBytesEqual({}, proof));
}

// --- The daemon's decision over AUTH, from raw payloads.

Bytes proofBytes(std::string_view secret) {
  HandshakeBytes p = handshakeProof(kNonce, secret);
  return Bytes(p.begin(), p.end());
}

struct AuthCase {
  const char* name;
  std::string daemonSecret;
  Bytes payload;
  AuthVerdict verdict;
};

class AuthDecisionTable : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthDecisionTable, DecidesAsTheCatalogueSays) {
  const AuthCase& c = GetParam();
  AuthDecision decision = judgeAuth(readAuth(c.payload), kNonce, c.daemonSecret, 2049);
  EXPECT_EQ(decision.verdict, c.verdict);
  if (c.verdict == AuthVerdict::Accepted) {
    HandshakeBytes proof = handshakeProof(kNonce, c.daemonSecret);
    EXPECT_EQ(decision.token, sessionToken(kNonce, proof));
  }
  EXPECT_EQ(byeReason(c.verdict), c.verdict == AuthVerdict::AnotherLayout ? "another data layout"
                                  : c.verdict == AuthVerdict::VersionOrSecret
                                      ? "version or pool secret"
                                      : "");
}

PayloadBuilder auth(uint32_t proto, std::string_view secret) {
  PayloadBuilder b;
  b.u32("PROTO", proto)
      .text("VERSION", "1.0.4")
      .u32("LAYOUT", 2049)
      .field("PROOF", proofBytes(secret));
  return b;
}

Bytes proofOf(size_t length, std::string_view secret = "") {
  Bytes p = proofBytes(secret);
  p.resize(length, 0xAB);
  return p;
}

Bytes flippedProof() {
  Bytes p = proofBytes("");
  p[0] ^= 0x80;
  return p;
}

const AuthCase kAuthCases[] = {
    {"no secret on either side", "", auth(8, "").bytes(), AuthVerdict::Accepted},
    {"the same secret on both sides", "pool", auth(8, "pool").bytes(), AuthVerdict::Accepted},
    {"secret on the daemon only", "pool", auth(8, "").bytes(), AuthVerdict::VersionOrSecret},
    {"secret on the program only", "", auth(8, "pool").bytes(), AuthVerdict::VersionOrSecret},
    {"another secret", "pool", auth(8, "Pool").bytes(), AuthVerdict::VersionOrSecret},
    {"PROTO 8 with a foreign layout", "",
     PayloadBuilder()
         .u32("PROTO", 8)
         .text("VERSION", "1.0.4")
         .u32("LAYOUT", 2050)
         .field("PROOF", proofBytes(""))
         .bytes(),
     AuthVerdict::AnotherLayout},
    {"PROTO 8 with a foreign layout and a wrong proof", "",
     PayloadBuilder().u32("PROTO", 8).u32("LAYOUT", 513).bytes(), AuthVerdict::AnotherLayout},
    {"PROTO 8 without LAYOUT", "",
     PayloadBuilder()
         .u32("PROTO", 8)
         .text("VERSION", "1.0.4")
         .field("PROOF", proofBytes(""))
         .bytes(),
     AuthVerdict::AnotherLayout},
    {"PROTO 7 with a foreign layout", "",
     PayloadBuilder()
         .u32("PROTO", 7)
         .text("VERSION", "1.0.4")
         .u32("LAYOUT", 2050)
         .field("PROOF", proofBytes(""))
         .bytes(),
     AuthVerdict::VersionOrSecret},
    {"PROTO 7 with the right proof", "", auth(7, "").bytes(), AuthVerdict::VersionOrSecret},
    {"no PROTO", "",
     PayloadBuilder()
         .text("VERSION", "1.0.4")
         .u32("LAYOUT", 2049)
         .field("PROOF", proofBytes(""))
         .bytes(),
     AuthVerdict::VersionOrSecret},
    {"PROOF of 31 bytes", "",
     PayloadBuilder()
         .u32("PROTO", 8)
         .text("VERSION", "1.0.4")
         .u32("LAYOUT", 2049)
         .field("PROOF", proofOf(31))
         .bytes(),
     AuthVerdict::VersionOrSecret},
    {"PROOF of 33 bytes beginning with the right 32", "",
     PayloadBuilder()
         .u32("PROTO", 8)
         .text("VERSION", "1.0.4")
         .u32("LAYOUT", 2049)
         .field("PROOF", proofOf(33))
         .bytes(),
     AuthVerdict::VersionOrSecret},
    {"PROOF of 32 wrong bytes", "",
     PayloadBuilder()
         .u32("PROTO", 8)
         .text("VERSION", "1.0.4")
         .u32("LAYOUT", 2049)
         .field("PROOF", flippedProof())
         .bytes(),
     AuthVerdict::VersionOrSecret},
    {"no PROOF", "",
     PayloadBuilder().u32("PROTO", 8).text("VERSION", "1.0.4").u32("LAYOUT", 2049).bytes(),
     AuthVerdict::VersionOrSecret},
    {"no VERSION", "",
     PayloadBuilder().u32("PROTO", 8).u32("LAYOUT", 2049).field("PROOF", proofBytes("")).bytes(),
     AuthVerdict::VersionOrSecret},
    {"another VERSION", "",
     PayloadBuilder()
         .u32("PROTO", 8)
         .text("VERSION", "1.0.5")
         .u32("LAYOUT", 2049)
         .field("PROOF", proofBytes(""))
         .bytes(),
     AuthVerdict::VersionOrSecret},
    {"VERSION with a byte after a NUL", "",
     PayloadBuilder()
         .u32("PROTO", 8)
         .text("VERSION", std::string_view("1.0.4\0x", 7))
         .u32("LAYOUT", 2049)
         .field("PROOF", proofBytes(""))
         .bytes(),
     AuthVerdict::VersionOrSecret},
};

INSTANTIATE_TEST_SUITE_P(Table, AuthDecisionTable, ::testing::ValuesIn(kAuthCases),
                         testing::RowName());

TEST(AuthDecision, MissingVersionIsLoggedAsAQuestionMark) {
  // What the daemon's decline line shows for an AUTH without VERSION.
  Auth a = readAuth(PayloadBuilder().u32("PROTO", 7).bytes());
  EXPECT_EQ(a.version.value_or("?"), "?");
  EXPECT_EQ(a.proto, 7u);
}

// --- The program's checks over HELLO, in order.

struct HelloCase {
  const char* name;
  std::function<void(Hello&)> change;
  HelloVerdict verdict;
};

class HelloChecks : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloChecks, RunInTheCataloguesOrder) {
  Hello hello;
  hello.proto = 8;
  hello.nonce = Bytes(kNonce.begin(), kNonce.end());
  hello.version = "1.0.4";
  hello.ident = "vulkan:x:1:0";
  hello.layout = 2049;
  GetParam().change(hello);
  // Through the wire form, as a program sees it.
  EXPECT_EQ(judgeHello(readHello(helloPayload(hello)), 2049), GetParam().verdict);
}

const HelloCase kHelloCases[] = {
    {"as sent by otd", [](Hello&) {}, HelloVerdict::Accepted},
    {"no NONCE", [](Hello& h) { h.nonce.reset(); }, HelloVerdict::NotAnOtd},
    {"NONCE of 31 bytes", [](Hello& h) { h.nonce->pop_back(); }, HelloVerdict::NotAnOtd},
    {"NONCE of 31 bytes and PROTO 7",
     [](Hello& h) {
       h.nonce->pop_back();
       h.proto = 7;
     },
     HelloVerdict::NotAnOtd},
    {"PROTO 7", [](Hello& h) { h.proto = 7; }, HelloVerdict::AnotherProtocol},
    {"PROTO 7 and no IDENT",
     [](Hello& h) {
       h.proto = 7;
       h.ident.reset();
     },
     HelloVerdict::AnotherProtocol},
    {"no IDENT", [](Hello& h) { h.ident.reset(); }, HelloVerdict::AnotherVersion},
    {"no VERSION", [](Hello& h) { h.version.reset(); }, HelloVerdict::AnotherVersion},
    {"VERSION 1.0.3", [](Hello& h) { h.version = "1.0.3"; }, HelloVerdict::AnotherVersion},
    {"another LAYOUT", [](Hello& h) { h.layout = 2050; }, HelloVerdict::AnotherLayout},
    {"another LAYOUT and another VERSION",
     [](Hello& h) {
       h.layout = 2050;
       h.version = "2";
     },
     HelloVerdict::AnotherVersion},
};

INSTANTIATE_TEST_SUITE_P(Table, HelloChecks, ::testing::ValuesIn(kHelloCases), testing::RowName());

// --- Both links opened between a scripted program and a scripted daemon.

// The daemon's part of one control link and one results link, as the
// catalogue orders it; the WHY of a refusal, or "" when both links opened.
std::string serveOpening(testing::ScriptedListener& listener, std::string_view secret) {
  auto control = listener.accept();
  if (!control) return "no control link";
  auto nonce =
      control->greet(Hello{.proto = 8, .version = "1.0.4", .ident = "fake:0", .layout = 2049});
  auto authMessage = control->awaitAuth();
  if (!nonce || !authMessage) return "no AUTH";
  AuthDecision decision = judgeAuth(*authMessage, *nonce, secret, 2049);
  if (decision.verdict != AuthVerdict::Accepted) {
    control->send(FrameKind::Bye, byePayload(byeReason(decision.verdict)));
    return std::string(byeReason(decision.verdict));
  }
  control->send(FrameKind::Ok, okPayload(decision.token));
  auto results = listener.accept();
  if (!results || !results->greet(Hello{.proto = 8, .version = "1.0.4", .ident = "fake:0"}))
    return "no results link";
  auto frame = results->receive(kFirstFrameMs);
  if (!frame || !frame->is(FrameKind::Results)) return "no RESULTS";
  auto token = readResultsToken(frame->payload);
  if (!token || !handshakeBytesEqual(*token, decision.token)) {
    results->send(FrameKind::Bye, byePayload(kWhyNoSuchSession));
    return std::string(kWhyNoSuchSession);
  }
  results->send(FrameKind::Ok);
  return "";
}

TEST(Opening, BothLinksOpenWithTheSameSecretAndTheControlLinksToken) {
  testing::ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  auto daemon = std::async(std::launch::async, [&] { return serveOpening(listener, "pool"); });
  auto control = testing::ScriptedPeer::connectTo("127.0.0.1", listener.port());
  ASSERT_TRUE(control);
  auto token = control->openControlLink("pool", 2049);
  ASSERT_TRUE(token);
  auto results = testing::ScriptedPeer::connectTo("127.0.0.1", listener.port());
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->openResultsLink(*token));
  EXPECT_EQ(daemon.get(), "");
}

TEST(Opening, ASecretOnOneSideOnlyGetsBye) {
  testing::ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  auto daemon = std::async(std::launch::async, [&] { return serveOpening(listener, "pool"); });
  auto control = testing::ScriptedPeer::connectTo("127.0.0.1", listener.port());
  ASSERT_TRUE(control);
  auto hello = control->awaitHello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(judgeHello(*hello, 2049), HelloVerdict::Accepted);
  ASSERT_TRUE(control->sendAuth(*hello, "", 2049));
  auto bye = control->expect(FrameKind::Bye, kHandshakeReplyMs);
  ASSERT_TRUE(bye);
  EXPECT_EQ(readByeReason(*bye), std::optional<std::string>("version or pool secret"));
  EXPECT_EQ(daemon.get(), "version or pool secret");
}

TEST(Opening, RawFramesReachThePeerAsSent) {
  // A frame the catalogue does not know, then a header that announces more
  // than a peer accepts before authentication: the reader closes the link.
  testing::ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
  auto program = testing::ScriptedPeer::connectTo("127.0.0.1", listener.port());
  auto daemon = accepted.get();
  ASSERT_TRUE(program && daemon);
  Bytes odd = PayloadBuilder().lyingField("PROOF", 40, Bytes(3, 1)).bytes();
  ASSERT_TRUE(program->sendRaw(testing::frameBytes("SHOUT", odd)));
  auto frame = daemon->receive(5000);
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->known());
  EXPECT_EQ(frame->payload, odd);
  EXPECT_FALSE(readAuth(frame->payload).proof);  // the field runs past the payload
  ASSERT_TRUE(program->sendRaw(testing::frameHeader("AUTH", 0xFFFFFFFF)));
  EXPECT_FALSE(daemon->receive(5000, kFrameCapBeforeAuth));
  EXPECT_FALSE(daemon->isOpen());
  EXPECT_TRUE(program->closedWithin(5000));
}

}  // namespace
}  // namespace ot
