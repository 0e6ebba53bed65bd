// Test fixture: a fake daemon for remote-worker tests. It plays the daemon's
// side of a program's opening step by step over a ScriptedListener, so a
// test can follow otd's script or leave it at any step (a wrong HELLO, a
// BYE, silence, a frame cut short). The opening runs on a thread of the
// test's (std::async) while the worker under test connects on the test's
// thread; once the opening's future is taken, the test drives both ends in
// turn. One thread at a time uses a FakeDaemon.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/handshake.h"
#include "protocol/heartbeat.h"
#include "protocol/testing/scripted_peer.h"

namespace ot::testing {

// A HELLO as otd writes it: this protocol, version and layout, the figures
// of a small GPU, MACHINE "fake-machine"; greet() adds a fresh nonce.
Hello daemonHello(std::string ident = "fake:gpu:0");

class FakeDaemon {
 public:
  // secret: the daemon's OT_PAR_SECRET, which the program's proof must match.
  explicit FakeDaemon(ScriptedListener& listener, std::string secret = "");

  // --- The steps of the opening; each false when the program did not play
  // its part in time.
  bool acceptControl();
  // HELLO, with a fresh nonce when it has none (sent as given when it has
  // one of another length).
  bool greetControl(const Hello& hello);
  // Reads AUTH (kept in lastAuth) and judges it as otd does: OK with the
  // session token, else BYE with the reason. True for an OK sent.
  bool answerAuth();
  // Accepts the results link and greets it with daemonHello().
  bool acceptResults();
  // Reads RESULTS: OK when it carries the control link's token, else BYE
  // "no such session". True for an OK sent.
  bool answerResults();
  // Reads one PING and answers its PONG, SENT and KIND echoed.
  std::optional<Ping> answerPing(uint8_t available = 1, uint32_t queued = 0);
  // Both links and the link test, in otd's order.
  bool serveOpening(const Hello& hello = daemonHello());

  ScriptedListener& listener() { return listener_; }
  ScriptedPeer& control() { return *control_; }
  ScriptedPeer& results() { return *results_; }
  bool hasControl() const { return control_ != nullptr; }
  bool hasResults() const { return results_ != nullptr; }

  std::optional<Auth> lastAuth;           // the AUTH as received
  std::vector<uint8_t> lastAuthPayload;   // and its bytes
  HandshakeBytes nonce{};                 // of the control link's HELLO

 private:
  ScriptedListener& listener_;
  std::string secret_;
  std::unique_ptr<ScriptedPeer> control_;
  std::unique_ptr<ScriptedPeer> results_;
  std::optional<HandshakeBytes> token_;
};

}  // namespace ot::testing
