// Pinned links against a fake daemon's listener: the first contact pins and
// saves before any protocol byte, a changed certificate is refused loudly
// with the key and the store's file, an upper-case pin counts as changed,
// names and ports make pins of their own, the two links of a worker must
// show one certificate, and a host that would break its key never connects.
#include "remote/pinned_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "remote/tests/remote_fixture.h"
#include "runtime/base/files.h"
#include "runtime/base/settings.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::CaptureStdout;
using testing::linesStarting;
using testing::OtherCertificate;

class PinnedLinkTest : public testing::RemoteTest {
 protected:
  // openPinnedLink with the listener accepting on another thread; the
  // accepted peer, when there was one, stays open until the next call.
  std::optional<PinnedLink> open(testing::ScriptedListener& daemon, const std::string& host,
                                 std::string_view sameAs = {}) {
    auto accepted = std::async(std::launch::async, [&daemon] { return daemon.accept(2000); });
    std::optional<PinnedLink> link = openPinnedLink(host, daemon.port(), 3000, sameAs);
    peer = accepted.get();
    return link;
  }
  std::optional<PinnedLink> open(const std::string& host, std::string_view sameAs = {}) {
    return open(listener, host, sameAs);
  }

  std::unique_ptr<testing::ScriptedPeer> peer;
};

TEST_F(PinnedLinkTest, FirstContactPinsAndReportsOnceThenTheSameCertificatePasses) {
  CaptureStdout capture;
  std::optional<PinnedLink> first = open("127.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(streamIsOpen(*first->stream));
  EXPECT_EQ(first->fingerprint, fingerprint());
  EXPECT_EQ(storeText(), key() + " = " + fingerprint() + "\n") << "saved at once";
  std::optional<PinnedLink> second = open("127.0.0.1", first->fingerprint);
  ASSERT_TRUE(second);
  EXPECT_EQ(linesStarting(capture.finish()), std::vector<std::string>{pinnedLine()});
  EXPECT_EQ(storeText(), key() + " = " + fingerprint() + "\n") << "never written again";
}

TEST_F(PinnedLinkTest, ARegeneratedCertificateIsRefusedLoudlyWithTheKeyAndTheFile) {
  ASSERT_TRUE(open("127.0.0.1"));
  const std::string pinned = fingerprint();
  ASSERT_TRUE(OtherCertificate::get().server);
  listener.presentCertificate(OtherCertificate::get().path, OtherCertificate::get().server);
  unsetenv("OT_PAR_REPORT");  // refused loudly: written without the report switch too
  CaptureStdout capture;
  EXPECT_FALSE(open("127.0.0.1"));
  EXPECT_EQ(capture.finish(), "par: remote 127.0.0.1: certificate changed (now " +
                                  OtherCertificate::get().fingerprint + "): remove " + key() +
                                  " from " + storePath() + " to trust it again\n");
  EXPECT_EQ(storeText(), key() + " = " + pinned + "\n") << "the pin stays";
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->closedWithin(2000)) << "the link is closed, not left open";
}

TEST_F(PinnedLinkTest, AnUpperCasePinCountsAsChanged) {
  std::string upper = fingerprint();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  ASSERT_TRUE(filesWrite(storePath(), key() + " = " + upper + "\n"));
  CaptureStdout capture;
  EXPECT_FALSE(open("127.0.0.1"));
  EXPECT_EQ(linesStarting(capture.finish()),
            std::vector<std::string>{"par: remote 127.0.0.1: certificate changed (now " +
                                     fingerprint() + "): remove " + key() + " from " +
                                     storePath() + " to trust it again"});
}

TEST_F(PinnedLinkTest, ANameAndADottedAddressAndTwoPortsMakeFourPins) {
  testing::ScriptedListener second;
  ASSERT_TRUE(second.ready());
  ASSERT_TRUE(open(listener, "127.0.0.1"));
  ASSERT_TRUE(open(listener, "localhost"));
  ASSERT_TRUE(open(second, "127.0.0.1"));
  ASSERT_TRUE(open(second, "localhost"));
  const Settings store = settingsOpen("par");
  EXPECT_EQ(settingsKeys(store),
            (std::vector<std::string>{key(), pinKey("localhost", port()),
                                      pinKey("127.0.0.1", second.port()),
                                      pinKey("localhost", second.port())}));
  for (const std::string& k : settingsKeys(store)) {
    EXPECT_EQ(settingsGet(store, k), std::optional<std::string_view>(fingerprint()));
  }
}

TEST_F(PinnedLinkTest, TheResultsLinkMustShowTheControlLinksCertificateWhenNoPinIsKept) {
  // A store that cannot be saved keeps no pin, so only the worker's memory
  // of its control link stands between the results link and another
  // certificate.
  setenv("OTK_SETTINGS_DIR", "/dev/null/nowhere", 1);
  std::optional<PinnedLink> control = open("127.0.0.1");
  ASSERT_TRUE(control);
  listener.presentCertificate(OtherCertificate::get().path, OtherCertificate::get().server);
  CaptureStdout capture;
  EXPECT_FALSE(open("127.0.0.1", control->fingerprint));
  EXPECT_EQ(capture.finish(), "par: remote 127.0.0.1: the results link presented another "
                              "certificate (now " +
                                  OtherCertificate::get().fingerprint + ")\n");
  EXPECT_EQ(storeText(), "");
}

struct HostCase {
  const char* name;
  std::string host;
  bool fits;
};

class HostsInPinKeys : public PinnedLinkTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostsInPinKeys, AreRefusedBeforeAnyConnection) {
  const HostCase& c = GetParam();
  EXPECT_EQ(hostFitsPinKey(c.host), c.fits);
  if (c.fits) return;
  CaptureStdout capture;
  EXPECT_FALSE(openPinnedLink(c.host, port(), 3000));
  std::string shown = c.host.c_str();  // a line ends at a NUL
  for (char& ch : shown) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  }
  EXPECT_EQ(capture.finish(), "par: remote " + shown + ": bad host name\n");
  EXPECT_FALSE(listener.accept(200)) << "no connection was made";
  EXPECT_EQ(storeText(), "");
}

const HostCase kHostCases[] = {
    {"a dotted address", "127.0.0.1", true},
    {"a name", "gpu-box.local", true},
    {"an IPv6 literal", "::1", true},
    {"a line feed", std::string("127.0.0.1\nx = y"), false},
    {"a blank", " 127.0.0.1", false},
    {"a tab", "127.0.0.1\t", false},
    {"a NUL", std::string("127.0.0.1\0", 10), false},
    {"DEL", "127.0.0.1\x7f", false},
    {"an equals sign", "a=b", false},
    {"a hash", "#127.0.0.1", false},
};

INSTANTIATE_TEST_SUITE_P(Table, HostsInPinKeys, ::testing::ValuesIn(kHostCases),
                         testing::RowName());

TEST(PinKey, IsTheHostAsGivenAndThePortInDecimal) {
  EXPECT_EQ(pinKey("127.0.0.1", 7227), "tls.pin.127.0.0.1:7227");
  EXPECT_EQ(pinKey("GPU-Box", 0), "tls.pin.GPU-Box:0");
  EXPECT_EQ(pinKey("::1", 65535), "tls.pin.::1:65535");
}

}  // namespace
}  // namespace ot
