// The client handshake against a fake daemon: a whole opening with its
// report lines and AUTH bytes; every failure row with its exact lines, the
// worker lost and trying nothing more; the HELLO figures taken before the
// checks; stalls and oversized frames ending in a failure instead of a hang;
// the link test's figures on a stopped clock; PONGs that restart a reply's
// wait; and the pool secret in no output and no file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/testing/raw_frames.h"
#include "remote/link_figures.h"
#include "remote/remote_worker.h"
#include "remote/testing/fake_daemon.h"
#include "remote/testing/remote_worker_access.h"
#include "remote/tests/remote_fixture.h"
#include "runtime/base/hex.h"
#include "runtime/base/host_facts.h"
#include "runtime/base/sha256.h"
#include "runtime/frame/frame_fields.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::Bytes;
using testing::CaptureStdout;
using testing::daemonHello;
using testing::FakeDaemon;
using testing::linesStarting;
using testing::OtherCertificate;
using testing::PayloadBuilder;
using testing::kTestTiming;


// Adds a fake daemon on the fixture's listener, plus the outcome of the last connect(). The daemon
// member can take the listener because base-class members are built before derived ones.
class HandshakeTest : public testing::RemoteTest {
 protected:
  // Runs the daemon's script on its own thread while the worker's name()
  // connects here; the report lines it wrote, and the script's result.
  std::vector<std::string> connect(ParRemoteWorker& worker,
                                   const std::function<bool(FakeDaemon&)>& script) {
    // The daemon's side starts first so that it is already waiting when name() dials in. The
    // by-reference capture is sound because script and daemon outlive the get() below.
    auto daemonSide = std::async(std::launch::async, [&] { return script(daemon); });
    // Capturing starts before name() so that every line the handshake prints is caught. It ends
    // only after the daemon's script has been joined.
    CaptureStdout capture;
    named = worker.name();
    // Scripts that end in closesControl return only after the worker has closed its link, so the
    // capture then holds all of a failure's lines.
    scripted = daemonSide.get();
    // Only lines starting with "par: " are kept; other output is dropped.
    return linesStarting(capture.finish());
  }

  // The per-host form of a report line. The worker line ("par: remote worker ...") does not use
  // this prefix.
  std::string line(const std::string& text) const { return "par: remote 127.0.0.1: " + text; }

  FakeDaemon daemon{listener};
  std::string named;
  bool scripted = false;
};

// The worker closes its links when it fails: the daemon's script waits for
// that before it ends.
bool closesControl(FakeDaemon& d) { return d.control().closedWithin(5000); }

TEST_F(HandshakeTest, AWholeOpeningNamesTheWorkerAndReportsTheDaemonAndTheLink) {
  ParRemoteWorker worker("127.0.0.1", port(), kTestTiming);
  std::vector<std::string> lines =
      connect(worker, [](FakeDaemon& d) { return d.serveOpening(); });
  EXPECT_TRUE(scripted);
  EXPECT_EQ(named, "remote:127.0.0.1:fake:gpu:0");
  // The settings directory is fresh, so the first line is the pin of a first contact. Then come
  // the worker line and the link test's line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], pinnedLine());
  EXPECT_EQ(lines[1],
            "par: remote worker remote:127.0.0.1:fake:gpu:0, depth 3, 6144 MB of 8192 MB VRAM "
            "free, 20480 MB of 32768 MB RAM free");
  // The round trip must be a nonzero number of microseconds; the rate may print as 0.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(par: remote 127\.0\.0\.1: [1-9][0-9]* us round trip, [0-9]+ MB/s up)")))
      << lines[2];
  EXPECT_FALSE(worker.isLost());
  EXPECT_TRUE(worker.controlLinkOpen());
  EXPECT_GT(worker.roundTripMicros(), 0);
  EXPECT_GT(worker.uploadRate(), 0);
  EXPECT_EQ(worker.depth(), 3);
  // These figures are those of the fake's default HELLO. The worker line shows them in MB: 8 << 30
  // bytes is 8192 MB, and 20 << 30 bytes of free RAM is 20480 MB.
  EXPECT_EQ(worker.tileFloor(), 4096);
  EXPECT_EQ(worker.vramTotal(), int64_t{8} << 30);
  EXPECT_EQ(worker.ramFree(), int64_t{20} << 30);

  // AUTH in the catalogue's order; with no secret the proof covers the nonce
  // alone.
  const Sha256Digest proof = sha256(daemon.nonce.data(), daemon.nonce.size());
  // The comparison is byte for byte, so the fields' order and encodings must match exactly.
  EXPECT_EQ(daemon.lastAuthPayload,
            PayloadBuilder()
                .u32("PROTO", 8)
                .text("VERSION", "1.0.4")
                .u32("LAYOUT", 2049)
                .field("PROOF", proof)
                .bytes());

  // Connected once: later names, and the own-machine test, send nothing.
  EXPECT_EQ(worker.name(), "remote:127.0.0.1:fake:gpu:0");
  // isOwnMachine compares against the MACHINE the HELLO gave, and needs no new traffic.
  EXPECT_FALSE(worker.isOwnMachine()) << "MACHINE fake-machine is not this machine";
  EXPECT_FALSE(daemon.control().receive(100)) << "no frame";
  // Waits of 100 ms give any stray frame or reconnect a chance to show up.
  EXPECT_FALSE(listener.accept(100)) << "no connection";
}

// A HELLO with vramTotal 0 gets a worker line without any memory figures, neither VRAM nor RAM.
TEST_F(HandshakeTest, ADaemonThatKnowsNoMemoryGetsTheShortLine) {
  ParRemoteWorker worker("127.0.0.1", port(), kTestTiming);
  Hello hello = daemonHello("cpu:0");
  hello.vramTotal = 0;
  hello.depth = 2;
  const std::vector<std::string> lines =
      connect(worker, [&](FakeDaemon& d) { return d.serveOpening(hello); });
  ASSERT_EQ(lines.size(), 3u);
  // The line keeps only the name and the depth.
  EXPECT_EQ(lines[1], "par: remote worker remote:127.0.0.1:cpu:0, depth 2");
}

// Protocol 7 fails the handshake, yet the rest of the same HELLO is still stored on the worker.
TEST_F(HandshakeTest, TheHelloFiguresAreTakenBeforeTheProtocolIsChecked) {
  ParRemoteWorker worker("127.0.0.1", port(), kTestTiming);
  Hello hello = daemonHello();
  hello.proto = 7;
  hello.depth = 2;
  hello.floor = 8192;
  hello.machine = "elsewhere";
  connect(worker, [&](FakeDaemon& d) {
    return d.acceptControl() && d.greetControl(hello) && closesControl(d);
  });
  EXPECT_TRUE(scripted);
  // The protocol check failed, so the worker is lost.
  EXPECT_TRUE(worker.isLost());
  // The default HELLO's memory figures: 8 and 6 GiB of VRAM, 32 and 20 GiB of RAM. The changed
  // depth and floor below show that this HELLO's own fields were taken.
  EXPECT_EQ(worker.vramTotal(), int64_t{8} << 30);
  EXPECT_EQ(worker.vramFree(), int64_t{6} << 30);
  EXPECT_EQ(worker.ramTotal(), int64_t{32} << 30);
  EXPECT_EQ(worker.ramFree(), int64_t{20} << 30);
  EXPECT_EQ(worker.depth(), 2);
  EXPECT_EQ(worker.tileFloor(), 8192);
}

// --- Every way the opening fails.

struct FailureCase {
  const char* name;
  std::function<bool(FakeDaemon&)> script;
  // The report lines after the first contact's pin line; "FP2" stands for
  // the other certificate's fingerprint, "PIN" for the key and its file.
  std::vector<std::string> lines;
};

// A default HELLO with one change applied, so that each row differs from a good greeting in a
// single respect.
Hello changed(const std::function<void(Hello&)>& change) {
  Hello hello = daemonHello();
  change(hello);
  return hello;
}

// The daemon greets and then answers nothing more. It only waits for the worker to give up and
// close.
bool greetsWith(FakeDaemon& d, const Hello& hello) {
  return d.acceptControl() && d.greetControl(hello) && closesControl(d);
}

// Raw bytes let a row send frames the fake's typed send would not make: wrong kinds, bare headers,
// half headers.
bool sendsOnControl(FakeDaemon& d, std::span<const uint8_t> bytes) {
  return d.acceptControl() && d.control().sendRaw(bytes) && closesControl(d);
}

// The opening up to an accepted AUTH. Rows that fail later in the opening build on this.
bool authenticated(FakeDaemon& d) {
  return d.acceptControl() && d.greetControl(daemonHello()) && d.answerAuth();
}

// The opening up to a working results link. Rows built on this fail in the link test, after the
// worker line.
bool linked(FakeDaemon& d) { return authenticated(d) && d.acceptResults() && d.answerResults(); }

// Its size sets the length field of the stalled-PONG headers below. Each header then promises
// exactly one ordinary PONG body that never comes.
const Bytes kPongBody = pongPayload(Pong{});

// A whole frame past the reply cap: the payload as given, which the worker
// would take, then a PAD field that carries it over kReplyFrameMax.
Bytes pastTheCap(std::string_view kind, std::span<const uint8_t> payload) {
  // The PAD alone is kReplyFrameMax bytes, so the payload, the PAD and the field overhead together
  // always exceed the cap, whatever the payload's size.
  return testing::frameBytes(
      kind, PayloadBuilder().raw(payload).field("PAD", Bytes(kReplyFrameMax, 0)).bytes());
}

// The worker refuses such a frame at its header and closes, so whether the
// rest of it could still be written is left open.
bool sendsPastTheCap(FakeDaemon& d, std::string_view kind, std::span<const uint8_t> payload) {
  d.control().sendRaw(pastTheCap(kind, payload));
  return closesControl(d);
}

// The nonce has the full kHandshakeBytes length. The 31-byte row shows that a short nonce fails by
// itself, so this HELLO's only fault is its size.
Hello helloWithNonce() {
  Hello hello = daemonHello();
  hello.nonce = Bytes(kHandshakeBytes, 9);
  return hello;
}

// Rows that fail in the link test see the handshake's line first.
const std::string kWorkerLine =
    "par: remote worker remote:127.0.0.1:fake:gpu:0, depth 3, 6144 MB of 8192 MB VRAM free, "
    "20480 MB of 32768 MB RAM free";

// Each script returns true only when it ran to its end. Every row's lines follow the pin line,
// since the certificate is pinned on first contact before any HELLO is read.
const FailureCase kFailureCases[] = {
    {"HELLO of protocol 7", [](FakeDaemon& d) { return greetsWith(d, changed([](Hello& h) { h.proto = 7; })); },
     {"another protocol version"}},
    {"HELLO without IDENT",
     [](FakeDaemon& d) { return greetsWith(d, changed([](Hello& h) { h.ident.reset(); })); },
     {"another otk version"}},
    {"HELLO of version 1.0.3",
     [](FakeDaemon& d) { return greetsWith(d, changed([](Hello& h) { h.version = "1.0.3"; })); },
     {"another otk version"}},
    {"a 31-byte NONCE",
     [](FakeDaemon& d) {
       // A nonce one byte short of the 32-byte TOKEN accepted below is refused as "not an otd".
       return greetsWith(d, changed([](Hello& h) { h.nonce = Bytes(31, 7); }));
     },
     {"not an otd"}},
    {"HELLO without NONCE and of protocol 7",
     [](FakeDaemon& d) {
       // This frame lacks NONCE and also carries protocol 7. The expected line is the missing
       // NONCE's, not the protocol's.
       return sendsOnControl(
           d, testing::frameBytes("HELLO", PayloadBuilder().u32("PROTO", 7).bytes()));
     },
     {"not an otd"}},
    {"HELLO of another data layout",
     [](FakeDaemon& d) { return greetsWith(d, changed([](Hello& h) { h.layout = 2050; })); },
     {"another data layout (big-endian, 8-byte pointers, here little-endian, 8-byte pointers)"}},
    {"OK in place of HELLO",
     [](FakeDaemon& d) { return sendsOnControl(d, testing::frameBytes("OK", {})); },
     {"no greeting"}},
    {"silence in place of HELLO",
     [](FakeDaemon& d) { return d.acceptControl() && closesControl(d); }, {"no greeting"}},
    {"a HELLO header and then silence",
     [](FakeDaemon& d) { return sendsOnControl(d, testing::frameHeader("HELLO", 200)); },
     {"no greeting"}},
    {"half a HELLO header and then silence",
     [](FakeDaemon& d) {
       // The first 6 bytes of the header, then nothing. The worker must stop waiting by its own
       // timing rather than hang on the rest of the header.
       const Bytes header = testing::frameHeader("HELLO", 200);
       return sendsOnControl(d, std::span(header).first(6));
     },
     {"no greeting"}},
    {"a HELLO over the frame cap",
     [](FakeDaemon& d) {
       // The oversized HELLO is refused at its header, so the worker reports no greeting at all.
       return d.acceptControl() && sendsPastTheCap(d, "HELLO", helloPayload(helloWithNonce()));
     },
     {"no greeting"}},
    {"BYE after AUTH",
     [](FakeDaemon& d) {
       // receive(5000) waits for the worker's AUTH; the daemon then declines with a BYE.
       return d.acceptControl() && d.greetControl(daemonHello()) &&
              d.control().receive(5000).has_value() &&
              d.control().send(FrameKind::Bye, byePayload("version or pool secret")) &&
              closesControl(d);
     },
     {"the daemon declined the pool secret"}},
    {"OK with a 31-byte TOKEN",
     [](FakeDaemon& d) {
       // A TOKEN of 31 bytes counts as a refusal, the same as a BYE.
       return d.acceptControl() && d.greetControl(daemonHello()) &&
              d.control().receive(5000).has_value() &&
              d.control().send(FrameKind::Ok, PayloadBuilder().field("TOKEN", Bytes(31, 1))) &&
              closesControl(d);
     },
     {"the daemon declined the pool secret"}},
    {"an OK over the frame cap",
     [](FakeDaemon& d) {
       return d.acceptControl() && d.greetControl(daemonHello()) &&
              d.control().receive(5000).has_value() &&
              sendsPastTheCap(d, "OK", PayloadBuilder().field("TOKEN", Bytes(32, 1)));
     },
     {"the daemon declined the pool secret"}},
    {"another certificate on the results link",
     [](FakeDaemon& d) {
       // The control link authenticates under the pinned certificate. The results link then meets
       // the other certificate.
       if (!authenticated(d)) return false;
       d.listener().presentCertificate(OtherCertificate::get().path,
                                       OtherCertificate::get().server);
       // The result is ignored, since the worker may abandon the TLS handshake before it completes
       // on this side.
       d.acceptResults();
       return closesControl(d);
     },
     {"certificate changed (now FP2): remove PIN to trust it again", "no results link"}},
    {"OK in place of the results link's HELLO",
     [](FakeDaemon& d) {
       if (!authenticated(d)) return false;
       // A bare accept, so that the results link opens with OK where a HELLO is due.
       auto results = d.listener().accept();
       return results && results->send(FrameKind::Ok) && results->closedWithin(5000) &&
              closesControl(d);
     },
     {"no greeting on the results link"}},
    {"BYE after RESULTS",
     [](FakeDaemon& d) {
       // The daemon refuses the worker's RESULTS frame on the results link itself.
       return authenticated(d) && d.acceptResults() && d.results().receive(5000).has_value() &&
              d.results().send(FrameKind::Bye, byePayload("no such session")) &&
              closesControl(d);
     },
     {"the daemon declined the results link"}},
    {"silence in place of the PONG",
     [](FakeDaemon& d) { return linked(d) && closesControl(d); }, {kWorkerLine, "no heartbeat"}},
    {"silence in place of the upload probe's PONG",
     [](FakeDaemon& d) { return linked(d) && d.answerPing() && closesControl(d); },
     {kWorkerLine, "no heartbeat"}},
    {"an ANSWER in place of the PONG",
     [](FakeDaemon& d) {
       // An ANSWER arrives where a PONG is due. It is reported as unexpected, and then the
       // heartbeat fails as well.
       return linked(d) && d.control().receive(5000).has_value() &&
              d.control().send(FrameKind::Answer, PayloadBuilder().u8("TAKEN", 1)) &&
              closesControl(d);
     },
     {kWorkerLine, "an unexpected frame mid-run", "no heartbeat"}},
    {"the link ends in place of the PONG",
     [](FakeDaemon& d) {
       // The daemon takes the worker's PING and then ends the link without a PONG.
       if (!linked(d) || !d.control().receive(5000)) return false;
       d.control().close();
       return true;
     },
     {kWorkerLine, "lost the connection", "no heartbeat"}},
    {"a PONG header and then silence",
     [](FakeDaemon& d) {
       // A PONG header with no body. Unlike a silent link, this is reported as a lost connection.
       return linked(d) && d.control().receive(5000).has_value() &&
              d.control().sendRaw(testing::frameHeader("PONG", uint32_t(kPongBody.size()))) &&
              closesControl(d);
     },
     {kWorkerLine, "lost the connection", "no heartbeat"}},
    {"half a PONG header and then silence",
     [](FakeDaemon& d) {
       const Bytes header = testing::frameHeader("PONG", uint32_t(kPongBody.size()));
       return linked(d) && d.control().receive(5000).has_value() &&
              d.control().sendRaw(std::span(header).first(6)) && closesControl(d);
     },
     {kWorkerLine, "lost the connection", "no heartbeat"}},
    {"a PONG over the frame cap",
     [](FakeDaemon& d) {
       return linked(d) && d.control().receive(5000).has_value() &&
              sendsPastTheCap(d, "PONG", kPongBody);
     },
     {kWorkerLine, "lost the connection", "no heartbeat"}},
};

class OpeningFailures : public HandshakeTest,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpeningFailures, ReportTheirTextAndLoseTheWorkerForGood) {
  // The certificate-changed row needs the second certificate; making it once per process can fail.
  ASSERT_TRUE(OtherCertificate::get().server);
  // The store's whole expected text: one line mapping the key to the loopback fingerprint.
  const std::string pin = key() + " = " + fingerprint() + "\n";
  std::vector<std::string> expected{pinnedLine()};
  for (std::string text : GetParam().lines) {
    // "FP2" and "PIN" are placeholders in the table. They become the other certificate's
    // fingerprint, and the key with the store's path.
    if (size_t at = text.find("FP2"); at != std::string::npos) {
      text.replace(at, 3, OtherCertificate::get().fingerprint);
    }
    if (size_t at = text.find("PIN"); at != std::string::npos) {
      text.replace(at, 3, key() + " from " + storePath());
    }
    // kWorkerLine is already complete; every other text gets the host prefix.
    expected.push_back(text.rfind("par: ", 0) == 0 ? text : line(text));
  }
  ParRemoteWorker worker("127.0.0.1", port(), kTestTiming);
  const std::vector<std::string> lines = connect(worker, GetParam().script);
  EXPECT_TRUE(scripted) << "the daemon's script ran to its end";
  EXPECT_EQ(lines, expected);
  // name() gives an empty string when the opening failed.
  EXPECT_EQ(named, "");
  EXPECT_TRUE(worker.isLost());
  EXPECT_FALSE(worker.controlLinkOpen());
  // After a failure no descriptor is left open to wait on.
  EXPECT_EQ(worker.waitHandle(), -1);
  // Even in the certificate-changed row, the store keeps only the first pin. The new fingerprint
  // is never written.
  EXPECT_EQ(storeText(), pin) << "pinned before it all";

  // The handshake never runs twice on one worker.
  CaptureStdout capture;
  EXPECT_EQ(worker.name(), "");
  EXPECT_FALSE(worker.isOwnMachine());
  EXPECT_FALSE(listener.accept(100));
  EXPECT_EQ(capture.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, OpeningFailures, ::testing::ValuesIn(kFailureCases),
                         testing::RowName());

// Program and daemon hold different secrets, so the proof in AUTH does not match.
TEST_F(HandshakeTest, AnotherPoolSecretIsDeclined) {
  setenv("OT_PAR_SECRET", "the program's", 1);
  FakeDaemon guarded(listener, "the daemon's");
  ParRemoteWorker worker("127.0.0.1", port(), kTestTiming);
  auto daemonSide = std::async(std::launch::async, [&] {
    // answerAuth returns false when it declines, which is why the script expects it to fail.
    return guarded.acceptControl() && guarded.greetControl(daemonHello()) &&
           !guarded.answerAuth() && closesControl(guarded);
  });
  CaptureStdout capture;
  EXPECT_EQ(worker.name(), "");
  EXPECT_TRUE(daemonSide.get());
  EXPECT_EQ(linesStarting(capture.finish()),
            (std::vector<std::string>{pinnedLine(),
                                      line("the daemon declined the pool secret")}));
  EXPECT_TRUE(worker.isLost());
}

TEST_F(HandshakeTest, ThePoolSecretReachesNoOutputAndNoFile) {
  const std::string secret = "correct-horse-battery-staple-0xC0FFEE";
  setenv("OT_PAR_SECRET", secret.c_str(), 1);
  // Reporting is raised above the fixture's 1, so the check also covers whatever that setting
  // prints.
  setenv("OT_PAR_REPORT", "2", 1);
  FakeDaemon same(listener, secret);
  ParRemoteWorker accepted("127.0.0.1", port(), kTestTiming);
  auto daemonSide = std::async(std::launch::async, [&] { return same.serveOpening(); });
  CaptureStdout capture;
  EXPECT_EQ(accepted.name(), "remote:127.0.0.1:fake:gpu:0");
  EXPECT_TRUE(daemonSide.get());
  // A second daemon on the same listener serves the second worker's connect, under a different
  // secret.
  FakeDaemon other(listener, "another secret");
  ParRemoteWorker declined("127.0.0.1", port(), kTestTiming);
  daemonSide = std::async(std::launch::async, [&] {
    return other.acceptControl() && other.greetControl(daemonHello()) && !other.answerAuth();
  });
  EXPECT_EQ(declined.name(), "");
  EXPECT_TRUE(daemonSide.get());
  const std::string output = capture.finish();
  EXPECT_NE(output.find("declined the pool secret"), std::string::npos) << output;
  // The accepted daemon's proof is derived from the secret, so its hex form is checked as well.
  const Bytes proof(same.lastAuth->proof->begin(), same.lastAuth->proof->end());
  for (const std::string& secretForm :
       {secret, std::string("C0FFEE"), hexLower(proof.data(), proof.size())}) {
    EXPECT_EQ(output.find(secretForm), std::string::npos) << secretForm;
    EXPECT_EQ(storeText().find(secretForm), std::string::npos) << secretForm;
  }
}

TEST_F(HandshakeTest, AControlLinkThatNeverOpensLeavesTheWorkerNotConnectedAndNotLost) {
  // A port held by a socket that does not listen: a connect is refused.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
  // bind used port 0, so getsockname gives back the port the kernel chose.
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t closedPort = ntohs(address.sin_port);
  ParRemoteWorker worker("127.0.0.1", closedPort, kTestTiming);
  // depth() gives 3 here before any HELLO, so that figure does not need a daemon.
  EXPECT_EQ(worker.depth(), 3);
  EXPECT_EQ(worker.waitHandle(), -1);
  CaptureStdout capture;
  EXPECT_EQ(worker.name(), "");
  // The second call neither dials again nor prints again.
  EXPECT_EQ(worker.name(), "");
  EXPECT_EQ(capture.finish(), "par: remote 127.0.0.1: cannot connect to 127.0.0.1:" +
                                  std::to_string(closedPort) + "\n")
      << "one attempt, logged once";
  // A connect that never happened leaves the worker not lost, but still not usable.
  EXPECT_FALSE(worker.isLost());
  EXPECT_FALSE(worker.isUsable(monotonicMicros()));
  // The socket is closed only now, so the port stays held while the worker runs.
  close(holder);
}

// --- The link test and the heartbeat's figures.

int64_t stoppedClock() { return 5'000'000; }

// Every reading of the clock returns the same 5'000'000 microseconds, so every measured span is
// zero.
TEST_F(HandshakeTest, AStoppedClockGivesARoundTripOfOneAndTheWholeProbeAsTheRate) {
  RemoteTiming timing = kTestTiming;
  timing.clock = stoppedClock;
  ParRemoteWorker worker("127.0.0.1", port(), timing);
  connect(worker, [](FakeDaemon& d) { return d.serveOpening(); });
  ASSERT_EQ(named, "remote:127.0.0.1:fake:gpu:0");
  // A span of 0 is stored as 1, so a connected worker's round trip is never 0.
  EXPECT_EQ(worker.roundTripMicros(), 1) << "0 us is stored as 1";
  // With no time elapsed, the rate is the probe's size itself: 1'048'576.
  EXPECT_EQ(worker.uploadRate(), 1'048'576) << "a probe back within the round trip";
  // The last PONG is stamped with the injected clock, not with the real one.
  EXPECT_EQ(worker.lastPongMicros(), 5'000'000);
}

TEST_F(HandshakeTest, PongsWhileAReplyIsAwaitedCarryTheirFiguresButDoNotRestartTheWait) {
  ParRemoteWorker worker("127.0.0.1", port(), kTestTiming);
  connect(worker, [](FakeDaemon& d) { return d.serveOpening(); });
  ASSERT_TRUE(scripted);
  // Three PONGs, a fifth of the reply wait apart, then the reply at one and
  // a half waits: the wait ends at its time, the PONGs' figures taken, and
  // the late reply is the next frame read.
  constexpr int32_t kWaitMs = 2000;
  // PONGs go out at 400, 800 and 1200 ms. The ANSWER follows 1800 ms later, at 3000 ms, a full
  // 1000 ms after the 2000 ms wait has ended.
  auto daemonSide = std::async(std::launch::async, [&] {
    bool sent = true;
    for (uint32_t queued : {4u, 5u, 6u}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs / 5));
      // Stamping the PONG as sent 12 ms ago makes the round trip at least 12'000 microseconds.
      const uint64_t sent12msAgo = static_cast<uint64_t>(monotonicMicros() - 12'000);
      sent = sent && daemon.control().send(FrameKind::Pong,
                                           pongPayload(Pong{sent12msAgo, 0, 0, queued}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs * 9 / 10));
    return sent && daemon.control().send(FrameKind::Answer, PayloadBuilder().u8("TAKEN", 2));
  });
  const auto start = std::chrono::steady_clock::now();
  FrameWord kind{};
  std::optional<std::vector<uint8_t>> reply = RemoteWorkerAccess::readReply(worker, kind, kWaitMs);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(reply) << "the PONGs restarted the wait";
  EXPECT_GE(took, std::chrono::milliseconds(kWaitMs));
  // Queued takes the last PONG's figure, 6; the earlier 4 and 5 were replaced.
  EXPECT_EQ(worker.queued(), 6);
  EXPECT_FALSE(worker.available());
  EXPECT_GE(worker.roundTripMicros(), 12'000);
  EXPECT_LT(worker.roundTripMicros(), kRoundTripMaxMicros);
  EXPECT_FALSE(worker.isLost());
  EXPECT_TRUE(daemonSide.get());
  // The ANSWER that arrived late is still waiting on the link, and this read returns it.
  reply = RemoteWorkerAccess::readReply(worker, kind, kWaitMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(kindOf(kind), FrameKind::Answer);
  EXPECT_EQ(fieldByte(*reply, "TAKEN", 0), 2);

  // Nothing within the wait: none, the worker kept; a link that then ends:
  // none, the worker failed.
  EXPECT_FALSE(RemoteWorkerAccess::readReply(worker, kind, 50));
  EXPECT_FALSE(worker.isLost());
  daemon.control().close();
  CaptureStdout capture;
  // Once the daemon has closed, the read sees the link end rather than a timeout. It prints the
  // loss once and marks the worker lost.
  EXPECT_FALSE(RemoteWorkerAccess::readReply(worker, kind, 2000));
  EXPECT_EQ(capture.finish(), line("lost the connection") + "\n");
  EXPECT_TRUE(worker.isLost());
}

TEST_F(HandshakeTest, ASendTheDaemonStopsTakingFailsWithinTheStallLimit) {
  ParRemoteWorker worker("127.0.0.1", port(), kTestTiming);
  connect(worker, [](FakeDaemon& d) { return d.serveOpening(); });
  ASSERT_TRUE(scripted);
  // The daemon reads nothing more, and ends the link itself only long after
  // the limit. 64 MiB do not fit into the sockets' buffers, so the send
  // must give up rather than wait for good.
  std::atomic<bool> returned{false};
  // The daemon closes only after the send has returned, or after 15 s. Any earlier end must
  // therefore come from the worker's stall limit.
  auto daemonSide = std::async(std::launch::async, [&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!returned.load() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    daemon.control().close();
  });
  const auto start = std::chrono::steady_clock::now();
  // 64 << 20 is 67'108'864 bytes of probe, far more than the socket buffers hold once the daemon
  // stops reading.
  EXPECT_FALSE(worker.sendPing(kPingUploadProbe, 64u << 20));
  const auto took = std::chrono::steady_clock::now() - start;
  returned = true;
  daemonSide.get();
  // Ten seconds is well under the daemon's 15 s, so only the 1000 ms stall limit of kTestTiming
  // can explain a return this early.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(worker.controlLinkOpen()) << "a failed send closes the link";
  EXPECT_FALSE(worker.isUsable(monotonicMicros()));
}

TEST_F(HandshakeTest, AReplyThatStallsInsideItsFrameFailsTheWorkerWithinTheStallLimit) {
  ParRemoteWorker worker("127.0.0.1", port(), kTestTiming);
  connect(worker, [](FakeDaemon& d) { return d.serveOpening(); });
  ASSERT_TRUE(scripted);
  // The header promises 9 bytes of body, and none are sent.
  ASSERT_TRUE(daemon.control().sendRaw(testing::frameHeader("ANSWER", 9)));
  const auto start = std::chrono::steady_clock::now();
  FrameWord kind{};
  EXPECT_FALSE(RemoteWorkerAccess::readReply(worker, kind, kPrepareReplyMs));
  // The read must end by the stall limit, not by kPrepareReplyMs, and it fails the worker.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10'000));
  EXPECT_TRUE(worker.isLost());
}

}  // namespace
}  // namespace ot
