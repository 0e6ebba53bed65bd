// Test fixture of the remote-worker tests: a fresh pin store in a temporary
// OTK_SETTINGS_DIR, report lines on, no pool secret, one fake daemon's
// listener on a free port, and the report lines a run wrote. Environment is
// set before any thread starts. One thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/testing/scripted_peer.h"
#include "remote/pinned_link.h"
#include "remote/remote_worker.h"
#include "runtime/base/files.h"
#include "runtime/testing/temporary_directory.h"
#include "runtime/tls/tls_binding.h"

namespace ot::testing {

// Waits short enough for tables of silent daemons, long enough for a loaded
// machine.
inline constexpr RemoteTiming kTestTiming{.connectMs = 3000, .replyMs = 1500, .stallMs = 1000};

// The lines of captured output that begin with the prefix, in order.
inline std::vector<std::string> linesStarting(const std::string& output,
                                              std::string_view prefix = "par: ") {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// A certificate other than the loopback one, made once per process: a daemon
// that made itself a new certificate.
struct OtherCertificate {
  static OtherCertificate& get() {
    static OtherCertificate instance;
    return instance;
  }
  std::string path;
  TlsServerContext* server = nullptr;
  std::string fingerprint;

 private:
  OtherCertificate() {
    path = dir.file("cert.pem");
    const std::string key = dir.file("key.pem");
    if (!makeSelfSignedCertificate(path, key, "regenerated")) return;
    server = makeTlsServer(path, key);
    fingerprint = certificateFingerprint(path);
  }
  TemporaryDirectory dir;
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(settings.path().empty());
    setenv("OTK_SETTINGS_DIR", settings.path().c_str(), 1);
    setenv("OT_PAR_REPORT", "1", 1);
    unsetenv("OT_PAR_SECRET");
    ASSERT_TRUE(listener.ready());
  }

  uint16_t port() const { return listener.port(); }
  std::string portText() const { return std::to_string(listener.port()); }
  std::string key() const { return pinKey("127.0.0.1", port()); }
  std::string fingerprint() const { return certificateFingerprint(listener.certPath()); }
  std::string storePath() const { return settings.file("par.conf"); }
  std::string storeText() const { return filesReadText(storePath()).value_or(""); }
  // The line of a first contact with the fake daemon.
  std::string pinnedLine() const {
    return "par: remote 127.0.0.1: certificate " + fingerprint() + " pinned as " + key();
  }

  TemporaryDirectory settings;
  ScriptedListener listener;
};

}  // namespace ot::testing
