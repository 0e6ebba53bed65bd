#include "daemon/door/connection_handler.h"

#include "daemon/door/daemon_hello.h"
#include "daemon/link/control_link.h"
#include "daemon/sessions/remote_session.h"
#include "daemon/sessions/results_link.h"
#include "protocol/catalogue.h"
#include "protocol/handshake.h"
#include "runtime/base/clock.h"
#include "runtime/base/environment.h"
#include "runtime/base/host_facts.h"
#include "runtime/base/log.h"
#include "runtime/base/printable_text.h"
#include "runtime/base/secure_random.h"
#include "runtime/frame/frame.h"

namespace ot {

namespace {

// An authenticated control link from its first pass to its end steps.
void serveAuthenticated(DaemonState& state, TlsStream& stream, const GpuWorkers& gpus,
                        uint64_t number, SessionRef session) {
  ControlLink link(state, stream, gpus, number, std::move(session));
  link.frameBuffer = state.spareFrameBuffers.take();
  link.dieAfter = dieAfterLimit(environmentVariable("OT_PAR_DIE_AFTER"));
  link.events = makeEventQueue();
  if (link.events && watchSocket(*link.events, static_cast<int>(streamSocketHandle(stream)))) {
    link.watch = startTileWatch(link.events);
  }
  serveControlLink(link);
  endControlLink(link);
}

}  // namespace

int64_t dieAfterLimit(std::string_view value) {
  if (value.empty()) return -1;
  int64_t limit = 0;
  for (char c : value) {
    // Wraps like the unsigned arithmetic it stands for; no byte is refused.
    limit = static_cast<int64_t>(static_cast<uint64_t>(limit) * 10u +
                                 static_cast<uint8_t>(static_cast<uint8_t>(c) - '0'));
  }
  return limit;
}

void serveConnection(TlsStream& stream, const GpuWorkers& gpus, const std::string& ident,
                     PreAuthSlot& slot, DaemonState& state) {
  TlsServerContext* server = state.serverContext.load();
  if (server == nullptr || !tlsAccept(stream, server)) {
    logInfo("otd: a connection failed the TLS handshake");
    return;
  }
  slot.markStep();
  const uint64_t number = takeConnectionNumber(state);
  HandshakeBytes nonce;
  if (!secureRandom(nonce.data(), nonce.size())) return;  // no weaker nonce will do
  if (!sendFrame(stream, kindWord(FrameKind::Hello), helloPayload(daemonHello(gpus, ident, nonce)))) {
    return;
  }

  FrameWord word{};
  std::optional<std::vector<uint8_t>> first =
      receiveFrameBefore(stream, word, monotonicMicros() + int64_t{state.timeouts.firstFrameMs} * 1000,
                         kFrameCapBeforeAuth);
  if (!first) return;
  const std::optional<FrameKind> kind = kindOf(word);
  if (kind == FrameKind::Results) {
    std::optional<std::span<const uint8_t>> token = readResultsToken(*first);
    if (!token) return;
    slot.release();
    serveResultsLink(state, stream, *token);
    return;
  }
  if (kind != FrameKind::Auth) return;

  const Auth auth = readAuth(*first);
  const uint32_t layout = dataLayout();
  const AuthDecision decision = judgeAuth(auth, nonce, poolSecret(), layout);
  slot.release();
  if (decision.verdict != AuthVerdict::Accepted) {
    sendFrame(stream, kindWord(FrameKind::Bye), byePayload(byeReason(decision.verdict)));
    if (decision.verdict == AuthVerdict::AnotherLayout) {
      logInfoFormat("otd: a program declined: %s, here %s", describeDataLayout(auth.layout).c_str(),
                    describeDataLayout(layout).c_str());
    } else {
      logInfoFormat("otd: a program declined: version %s, protocol %u",
                    printableText(auth.version.value_or("?"), kLoggedNameMax).c_str(), auth.proto);
    }
    return;
  }
  SessionRef session = openSession(
      state, std::vector<uint8_t>(decision.token.begin(), decision.token.end()));
  // A failed send closes the stream, which the first pass sees.
  sendFrame(stream, kindWord(FrameKind::Ok), okPayload(decision.token));
  logInfo("otd: a program connected");
  serveAuthenticated(state, stream, gpus, number, std::move(session));
}

}  // namespace ot
