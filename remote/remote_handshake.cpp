// The client's opening of both links, once per worker, and the link test
// that ends it.
//
//   control link:  < HELLO   > AUTH (PROTO, VERSION, LAYOUT, PROOF)   < OK (TOKEN)
//   results link:  < HELLO   > RESULTS (TOKEN)                        < OK
//   link test:     > PING kind 0  < PONG     > PING kind 1 + 1 MiB  < PONG
#include <algorithm>

#include "protocol/handshake.h"
#include "protocol/heartbeat.h"
#include "remote/link_figures.h"
#include "remote/pinned_link.h"
#include "remote/remote_report.h"
#include "remote/remote_worker.h"
#include "runtime/base/host_facts.h"

namespace ot {

// Opens and authenticates both links, records the daemon's figures, then returns whatever the link
// test returns. Each failure after the control link is up goes through failRemote.
bool ParRemoteWorker::remoteHandshake() {
  if (controlLinkOpen()) return true;
  // A worker connects at most once. After a first attempt, a later call returns false without
  // dialling again, even if that attempt had succeeded and the link has since closed.
  if (connectTried_.load()) return false;
  connectTried_.store(true);
  std::optional<PinnedLink> control =
      openPinnedLink(host_, port_, timing_.connectMs, {}, timing_.stallMs);
  if (!control) return false;  // not connected, and not lost
  controlLink_ = std::move(control->stream);
  // A fresh control link starts with no slices known held and no source counted as sent.
  // prepareBlock therefore sends source and data to this daemon anew.
  heldSlices_ = {};
  sentSourceHashes_.clear();

  FrameWord kind{};
  std::optional<std::vector<uint8_t>> payload = receiveReply(*controlLink_, kind, timing_.replyMs);
  if (!payload || kindOf(kind) != FrameKind::Hello) return failRemote("no greeting");
  const Hello hello = readHello(*payload);
  // The same layout word is judged against the daemon's, sent in AUTH, and described in the
  // mismatch message.
  const uint32_t ownLayout = dataLayout();
  const HelloVerdict verdict = judgeHello(hello, ownLayout);
  if (verdict == HelloVerdict::NotAnOtd) return failRemote("not an otd");

  // The daemon's figures count even when a later check fails.
  machine_ = hello.machine;
  // A daemon takes 1 to 3 tiles in flight: a DEPTH of 0 would have every
  // tile refused, one past 3 more tiles sent than the protocol allows.
  daemonDepth_ = static_cast<int32_t>(std::clamp<uint32_t>(hello.depth, 1, kDaemonDepthMax));
  daemonFloor_ = static_cast<int64_t>(hello.floor);
  vramTotal_.store(static_cast<int64_t>(hello.vramTotal), std::memory_order_relaxed);
  vramFree_.store(static_cast<int64_t>(hello.vramFree), std::memory_order_relaxed);
  ramTotal_.store(static_cast<int64_t>(hello.ramTotal), std::memory_order_relaxed);
  ramFree_.store(static_cast<int64_t>(hello.ramFree), std::memory_order_relaxed);

  // NotAnOtd already returned above; it is listed only so every verdict is covered.
  switch (verdict) {
    case HelloVerdict::AnotherProtocol:
      return failRemote("another protocol version");
    case HelloVerdict::AnotherVersion:
      return failRemote("another otk version");
    case HelloVerdict::AnotherLayout:
      return failRemote("another data layout (" + describeDataLayout(hello.layout) + ", here " +
                        describeDataLayout(ownLayout) + ")");
    case HelloVerdict::Accepted:
    case HelloVerdict::NotAnOtd:
      break;
  }

  // The pool secret goes into the proof and nowhere else.
  const std::span<const uint8_t, kHandshakeBytes> nonce(hello.nonce->data(), kHandshakeBytes);
  // The proof binds the daemon's nonce from HELLO to the pool secret, so it cannot be replayed for
  // another greeting.
  const HandshakeBytes proof = handshakeProof(nonce, poolSecret());
  const Auth auth{kProtocolNumber, std::string(kProtocolVersion), ownLayout,
                  std::vector<uint8_t>(proof.begin(), proof.end())};
  if (!sendFrame(*controlLink_, kindWord(FrameKind::Auth), authPayload(auth))) {
    return failRemote("the daemon went away");
  }
  payload = receiveReply(*controlLink_, kind, timing_.replyMs);
  // A timeout, a reply of another kind, or an OK whose token does not read all leave the token
  // empty and are reported as a declined secret.
  std::optional<HandshakeBytes> token;
  if (payload && kindOf(kind) == FrameKind::Ok) token = readOkToken(*payload);
  if (!token) return failRemote("the daemon declined the pool secret");

  // The control link's fingerprint is passed as sameAs, so the results link must present the
  // certificate the control link was accepted with.
  std::optional<PinnedLink> results =
      openPinnedLink(host_, port_, timing_.connectMs, control->fingerprint, timing_.stallMs);
  if (!results) return failRemote("no results link");
  resultsLink_ = std::move(results->stream);
  // The results link greets like the control link. It is then tied to the authenticated session by
  // sending back the token from the control link's OK.
  payload = receiveReply(*resultsLink_, kind, timing_.replyMs);
  if (!payload || kindOf(kind) != FrameKind::Hello) {
    return failRemote("no greeting on the results link");
  }
  if (!sendFrame(*resultsLink_, kindWord(FrameKind::Results), resultsPayload(*token))) {
    return failRemote("the daemon went away");
  }
  payload = receiveReply(*resultsLink_, kind, timing_.replyMs);
  if (!payload || kindOf(kind) != FrameKind::Ok) {
    return failRemote("the daemon declined the results link");
  }

  // For host "h" and daemon ident "d" the name becomes "remote:h:d".
  nameText_.replace("remote:" + host_ + ":" + *hello.ident);
  const std::shared_ptr<const std::string> named = currentName();
  // A VRAM total of 0 gets the short line. Sizes shift by 20 to MB, for example 8589934592 bytes
  // becomes 8192 MB.
  if (vramTotal() > 0) {
    remoteReport("par: remote worker %s, depth %u, %lld MB of %lld MB VRAM free, %lld MB of %lld MB RAM free",
                 named->c_str(), static_cast<unsigned>(daemonDepth_),
                 static_cast<long long>(vramFree() >> 20), static_cast<long long>(vramTotal() >> 20),
                 static_cast<long long>(ramFree() >> 20), static_cast<long long>(ramTotal() >> 20));
  } else {
    remoteReport("par: remote worker %s, depth %u", named->c_str(),
                 static_cast<unsigned>(daemonDepth_));
  }
  // The PONG clock starts at the end of the handshake, so the interval to the first heartbeat's
  // PONG is not counted from an earlier time.
  available_.store(true, std::memory_order_relaxed);
  lastPongMicros_.store(now(), std::memory_order_relaxed);
  // The handshake succeeds only if the link test does.
  return measureLink();
}

// The two PINGs must go in this order. The plain heartbeat times the round trip over t0 to t1, and
// the padded probe, timed over t1 to t2, is turned into an upload rate with that round trip taken
// out.
bool ParRemoteWorker::measureLink() {
  const int64_t t0 = now();
  // awaitPong waits for any PONG read after the call, counted by pongsRead_, and fails on a closed
  // link or a quiet one.
  if (!sendPing(kPingHeartbeat, 0) || !awaitPong()) return failRemote("no heartbeat");
  const int64_t t1 = now();
  // This replaces what the PONG's echo gave.
  roundTripMicros_.store(measuredRoundTrip(t0, t1), std::memory_order_relaxed);
  if (!sendPing(kPingUploadProbe, kUploadProbeBytes) || !awaitPong()) {
    return failRemote("no heartbeat");
  }
  const int64_t t2 = now();
  uploadRate_ = measuredUploadRate(kUploadProbeBytes, t1, t2, roundTripMicros());
  remoteReport("par: remote %s: %lld us round trip, %lld MB/s up", host_.c_str(),
               static_cast<long long>(roundTripMicros()), static_cast<long long>(uploadRate_));
  return true;
}

}  // namespace ot
