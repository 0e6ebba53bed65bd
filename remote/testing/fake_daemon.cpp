/*
 * Plays the daemon's side of the opening over scripted peers: it accepts the control link, sends
 * HELLO, judges AUTH and hands out a session token, then accepts the results link, checks that
 * RESULTS carries that token, and answers PINGs. greetControl keeps the nonce that answerAuth
 * judges against, and answerAuth keeps the token that answerResults compares, so the steps must
 * run in that order, as serveOpening runs them.
 */
#include "remote/testing/fake_daemon.h"

#include "runtime/base/host_facts.h"

namespace ot::testing {

Hello daemonHello(std::string ident) {
  Hello hello;
  hello.proto = kProtocolNumber;
  hello.version = std::string(kProtocolVersion);
  hello.ident = std::move(ident);
  hello.machine = "fake-machine";
  hello.depth = 3;
  hello.floor = 4096;
  hello.vramTotal = uint64_t{8} << 30;
  hello.vramFree = uint64_t{6} << 30;
  hello.ramTotal = uint64_t{32} << 30;
  hello.ramFree = uint64_t{20} << 30;
  hello.layout = dataLayout();
  return hello;
}

FakeDaemon::FakeDaemon(ScriptedListener& listener, std::string secret)
    : listener_(listener), secret_(std::move(secret)) {}

bool FakeDaemon::acceptControl() {
  control_ = listener_.accept();
  return control_ != nullptr;
}

bool FakeDaemon::greetControl(const Hello& hello) {
  // A nonce of another length cannot become HandshakeBytes, so this HELLO goes out as given and
  // the member nonce keeps its previous value.
  if (hello.nonce && hello.nonce->size() != kHandshakeBytes) {
    return control_->send(FrameKind::Hello, helloPayload(hello));  // no nonce to keep
  }
  std::optional<HandshakeBytes> sent = control_->greet(hello);
  if (sent) nonce = *sent;
  return sent.has_value();
}

bool FakeDaemon::answerAuth() {
  std::optional<ReceivedFrame> frame = control_->receive(kFirstFrameMs);
  if (!frame || !frame->is(FrameKind::Auth)) return false;
  lastAuthPayload = frame->payload;
  lastAuth = readAuth(frame->payload);
  // The AUTH is judged against the nonce greetControl kept and this process's data layout; a
  // rejection sends BYE with the verdict's reason and leaves token_ unset.
  const AuthDecision decision = judgeAuth(*lastAuth, nonce, secret_, dataLayout());
  if (decision.verdict != AuthVerdict::Accepted) {
    control_->send(FrameKind::Bye, byePayload(byeReason(decision.verdict)));
    return false;
  }
  token_ = decision.token;
  return control_->send(FrameKind::Ok, okPayload(decision.token));
}

bool FakeDaemon::acceptResults() {
  results_ = listener_.accept();
  return results_ != nullptr && results_->greet(daemonHello()).has_value();
}

bool FakeDaemon::answerResults() {
  std::optional<ReceivedFrame> frame = results_->receive(kFirstFrameMs);
  if (!frame || !frame->is(FrameKind::Results)) return false;
  const std::optional<std::span<const uint8_t>> token = readResultsToken(frame->payload);
  // Without an accepted AUTH, token_ is empty, so any RESULTS is refused with no such session.
  if (!token_ || !token || !handshakeBytesEqual(*token, *token_)) {
    results_->send(FrameKind::Bye, byePayload(kWhyNoSuchSession));
    return false;
  }
  return results_->send(FrameKind::Ok);
}

std::optional<Ping> FakeDaemon::answerPing(uint8_t available, uint32_t queued) {
  std::optional<ReceivedFrame> frame = control_->receive(kHandshakeReplyMs);
  if (!frame || !frame->is(FrameKind::Ping)) return std::nullopt;
  const Ping ping = readPing(frame->payload);
  if (!control_->send(FrameKind::Pong, pongPayload(Pong{ping.sent, ping.kind, available, queued}))) {
    return std::nullopt;
  }
  return ping;
}

bool FakeDaemon::serveOpening(const Hello& hello) {
  return acceptControl() && greetControl(hello) && answerAuth() && acceptResults() &&
         answerResults() && answerPing() && answerPing();
}

}  // namespace ot::testing
