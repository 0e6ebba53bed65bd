// Discovery inside a private network namespace (it browses by multicast):
// which configurations browse, list or do nothing; listed daemons in order,
// on the fixed port too, twice when listed twice; daemons found by a real
// mDNS responder, this machine's own left out unless listed; the wait's
// parsing; and the daemon's switch, which stops it all.
#include "remote/daemon_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "par/remote_discovery.h"
#include "remote/remote_worker.h"
#include "remote/testing/fake_daemon.h"
#include "remote/tests/remote_fixture.h"
#include "runtime/base/host_facts.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"
#include "runtime/testing/private_network.h"
#include "runtime/testing/running_mdns_responder.h"

namespace ot::daemon_discovery_test {
namespace {

using testing::CaptureStdout;
using testing::daemonHello;
using testing::FakeDaemon;
using testing::ScriptedListener;
using Workers = std::vector<std::shared_ptr<ParWorker>>;

constexpr const char* kMachine = "discovery-test-machine";

// What discovery itself says, without the browse's own lines and those of
// each handshake.
std::vector<std::string> discoveryLines(const std::string& output) {
  // Only lines carrying one of these markers are kept: the browse's count, the own-daemon drop,
  // and the connect, resolve, host-name and port failures. The rest of the browse's and each
  // handshake's output is dropped, so the tables compare discovery's own lines alone.
  std::vector<std::string> lines;
  for (const std::string& line : testing::linesStarting(output)) {
    if (line.find(" daemon(s) of pool ") != std::string::npos ||
        line.find("this machine's own daemon") != std::string::npos ||
        line.find(": cannot connect to ") != std::string::npos ||
        line.find(": cannot resolve the host ") != std::string::npos ||
        line.find(": bad host name") != std::string::npos ||
        line.find(" is not a number") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// A null value unsets the variable, so a null in a table row means the variable is absent, which
// differs from an empty string that is set.
void setOrUnset(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine identity must be set first because Browsing asserts that machineId() equals
    // kMachine, and a hello carrying kMachine marks this machine's own daemon.
    setenv("OT_PAR_MACHINE", kMachine, 1);  // before anything asks for it
    ASSERT_FALSE(settings.path().empty());
    // Points the settings store at a fresh temporary directory, so each test starts with an empty
    // store.
    setenv("OTK_SETTINGS_DIR", settings.path().c_str(), 1);
    // The report switch makes discovery print the lines that discoveryLines filters and the tests
    // compare.
    setenv("OT_PAR_REPORT", "1", 1);
    // Clears these so every test or row starts from "nothing set" and sets only what it needs.
    for (const char* name : {"OT_PAR_REMOTE", "OT_PAR_POOL", "OT_PAR", "OT_PAR_SECRET"}) {
      unsetenv(name);
    }
    // A 1 ms browse keeps the configuration rows fast, since nobody answers there; Browsing raises
    // the wait to 2000.
    setenv("OT_PAR_MDNS_WAIT", "1", 1);
    // Multicast browsing then stays inside a private namespace, and the fixed daemon port is free
    // to bind.
    OT_ENTER_PRIVATE_NETWORK();
  }

  // Discovery on this thread, its output captured.
  Workers discover() {
    Workers workers;
    // The capture is opened before discovery, so every line printed while it runs ends up in
    // output.
    CaptureStdout capture;
    discoverRemoteWorkers(workers);
    output = capture.finish();
    return workers;
  }

  static std::vector<std::string> names(const Workers& workers) {
    std::vector<std::string> out;
    for (const auto& worker : workers) out.push_back(worker->name());
    return out;
  }

  testing::TemporaryDirectory settings;
  std::string output;
};

// --- Which configurations browse, which list, which do nothing.

struct ConfigCase {
  const char* name;
  const char* remote;  // null: unset
  const char* pool;
  const char* par;
  std::vector<std::string> lines;
};

class Configurations : public DiscoveryTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(Configurations, BrowseListOrDoNothing) {
  const ConfigCase& c = GetParam();
  setOrUnset("OT_PAR_REMOTE", c.remote);
  setOrUnset("OT_PAR_POOL", c.pool);
  setOrUnset("OT_PAR", c.par);
  // Nothing listens in any row, so every configuration gives no worker; the rows differ only in
  // the lines printed.
  EXPECT_TRUE(discover().empty());
  EXPECT_EQ(discoveryLines(output), c.lines) << output;
}

const std::string kNobodyInP = "par: mdns: 0 daemon(s) of pool 'p' on this subnet";

const ConfigCase kConfigCases[] = {
    {"a pool alone browses it", nullptr, "p", nullptr, {kNobodyInP}},
    {"a pool with OT_PAR cpu does nothing", nullptr, "p", "cpu", {}},
    {"a pool with OT_PAR gpu browses it", nullptr, "p", "gpu", {kNobodyInP}},
    {"nothing set does nothing", nullptr, nullptr, nullptr, {}},
    {"mdns without a pool browses the empty pool", "mdns", nullptr, nullptr,
     {"par: mdns: 0 daemon(s) of pool '' on this subnet"}},
    {"mdns browses even with OT_PAR cpu", "mdns", "p", "cpu", {kNobodyInP}},
    {"none does nothing", "none", "p", nullptr, {}},
    {"empty entries are skipped", ",,mdns,", "p", nullptr, {kNobodyInP}},
    {"mdns twice browses twice", "mdns,mdns", "p", nullptr, {kNobodyInP, kNobodyInP}},
    {"MDNS is a host name", "MDNS", "p", nullptr,
     {"par: remote MDNS: cannot resolve the host 'MDNS'"}},
    {"a blank is not trimmed", " mdns", "p", nullptr, {"par: remote  mdns: bad host name"}},
    {"a colon and nothing is port 0", "127.0.0.1:", nullptr, nullptr,
     {"par: remote 127.0.0.1: cannot connect to 127.0.0.1:0"}},
    {"a port with a letter is refused", "127.0.0.1:72x7", nullptr, nullptr,
     {"par: remote 127.0.0.1: the port '72x7' is not a number"}},
};

INSTANTIATE_TEST_SUITE_P(Table, Configurations, ::testing::ValuesIn(kConfigCases),
                         testing::RowName());

// --- Listed daemons.

TEST_F(DiscoveryTest, ListedDaemonsComeInTheListsOrderOnTheFixedPortAndAnother) {
  ScriptedListener fixed(kDaemonPort);  // the daemon port is ours inside the namespace
  ScriptedListener other;
  ASSERT_TRUE(fixed.ready() && other.ready());
  FakeDaemon first(fixed), second(other);
  // Discovery connects on this thread, so each fake daemon serves its opening on its own thread
  // and returns whether the opening went as scripted.
  auto firstSide = std::async(std::launch::async,
                              [&] { return first.serveOpening(daemonHello("first:0")); });
  auto secondSide = std::async(std::launch::async,
                               [&] { return second.serveOpening(daemonHello("second:0")); });
  // The first entry has no port, so it goes to kDaemonPort; the empty entry between the commas is
  // skipped. Each worker's name is "remote:" plus the host plus the daemon's hello name, in list
  // order.
  const std::string list = "127.0.0.1,,127.0.0.1:" + std::to_string(other.port());
  setenv("OT_PAR_REMOTE", list.c_str(), 1);
  const Workers workers = discover();
  EXPECT_TRUE(firstSide.get());
  EXPECT_TRUE(secondSide.get());
  EXPECT_EQ(names(workers), (std::vector<std::string>{"remote:127.0.0.1:first:0",
                                                      "remote:127.0.0.1:second:0"}));
  for (const auto& worker : workers) EXPECT_FALSE(worker->isLost());
}

TEST_F(DiscoveryTest, TheSameDaemonListedTwiceGivesTwoWorkersAndAnUnreachableOneNone) {
  ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  // Both fakes share one listener and are served one after the other, so the first and third
  // entries each get their own accepted connection. Port 1 in between has no listener and adds no
  // worker.
  FakeDaemon once(listener), twice(listener);
  auto daemonSide = std::async(std::launch::async,
                               [&] { return once.serveOpening() && twice.serveOpening(); });
  const std::string at = "127.0.0.1:" + std::to_string(listener.port());
  setenv("OT_PAR_REMOTE", (at + ",127.0.0.1:1," + at).c_str(), 1);
  const Workers workers = discover();
  EXPECT_TRUE(daemonSide.get());
  ASSERT_EQ(workers.size(), 2u);
  // Two entries for the same address give two distinct worker objects, not one shared worker.
  EXPECT_NE(workers[0], workers[1]);
  EXPECT_EQ(names(workers), (std::vector<std::string>(2, "remote:127.0.0.1:fake:gpu:0")));
}

// --- Daemons found by multicast DNS.

struct BrowseCase {
  const char* name;
  bool ownMachine;  // the daemon's MACHINE is this machine's identity
  bool alsoListed;  // and OT_PAR_REMOTE lists it after "mdns"
  size_t workers;
  std::vector<std::string> lines;
};

class Browsing : public DiscoveryTest, public ::testing::WithParamInterface<BrowseCase> {};

TEST_P(Browsing, FindsTheDaemonsOfThePoolAndLeavesThisMachinesOwnOut) {
  const BrowseCase& c = GetParam();
  ASSERT_EQ(machineId(), kMachine);
  ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  // The responder announces the listener's port in pool "lab", the pool the test browses below.
  testing::RunningMdnsResponder responder(listener.port(), "lab");
  ASSERT_TRUE(responder.announced());
  Hello hello = daemonHello();
  hello.machine = c.ownMachine ? std::string(kMachine) : std::string("another-machine");
  FakeDaemon browsed(listener), listed(listener);
  auto daemonSide = std::async(std::launch::async, [&] {
    // The && short-circuits, so the second opening is served only when the row also lists the
    // daemon after "mdns".
    return browsed.serveOpening(hello) && (!c.alsoListed || listed.serveOpening(hello));
  });
  std::string list = "mdns";
  if (c.alsoListed) list += ",127.0.0.1:" + std::to_string(listener.port());
  setenv("OT_PAR_REMOTE", list.c_str(), 1);
  setenv("OT_PAR_POOL", "lab", 1);
  // The wait is raised to the default so the responder's answer arrives within the browse.
  setenv("OT_PAR_MDNS_WAIT", "2000", 1);
  const Workers workers = discover();
  EXPECT_TRUE(daemonSide.get());
  EXPECT_EQ(workers.size(), c.workers);
  for (const auto& worker : workers) EXPECT_EQ(worker->name(), "remote:127.0.0.1:fake:gpu:0");
  EXPECT_EQ(discoveryLines(output), c.lines) << output;
}

const std::string kOneInLab = "par: mdns: 1 daemon(s) of pool 'lab' on this subnet";
const std::string kOwnDropped =
    "par: mdns: remote:127.0.0.1:fake:gpu:0 is this machine's own daemon; not used as a remote "
    "worker";

// Worked rows: with ownMachine set, the browsed daemon is dropped and reported. When it is also
// listed, the drop line still appears, but the listed entry alone yields the single worker.
const BrowseCase kBrowseCases[] = {
    {"a daemon of another machine is used", false, false, 1, {kOneInLab}},
    {"this machine's own daemon is left out", true, false, 0, {kOneInLab, kOwnDropped}},
    {"this machine's own daemon is used when listed", true, true, 1, {kOneInLab, kOwnDropped}},
};

INSTANTIATE_TEST_SUITE_P(Table, Browsing, ::testing::ValuesIn(kBrowseCases), testing::RowName());

// --- The daemon's switch.

TEST_F(DiscoveryTest, TheDaemonsSwitchStopsDiscoveryBeforeAnyConnection) {
  ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  // The list names both a browse and a listed daemon, so without the switch both paths would act,
  // and the listener would see a connection.
  const std::string list = "mdns,127.0.0.1:" + std::to_string(listener.port());
  setenv("OT_PAR_REMOTE", list.c_str(), 1);
  setenv("OT_PAR_POOL", "lab", 1);
  // The switch is never cleared, so it is thrown in a child of its own.
  EXPECT_EXIT(
      {
        switchRemoteDiscoveryOff();
        Workers workers;
        CaptureStdout capture;
        discoverRemoteWorkers(workers);
        const bool quiet = capture.finish().empty();
        const bool unreached = !listener.accept(200);
        std::_Exit(workers.empty() && quiet && unreached ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Parsing.

TEST(MdnsWait, TakesDigitsFromOneTo60000AndElse2000) {
  struct Case {
    const char* text;
    uint32_t wait;
  };
  // Worked rows: only plain decimal digits from 1 to 60000 are taken, and leading zeros are
  // allowed ("060000" gives 60000). Zero, a sign, blanks, letters, 60001 and a value too long for
  // any integer all fall back to 2000, as do unset and empty.
  for (const Case& c : {Case{nullptr, 2000}, Case{"", 2000}, Case{"1", 1}, Case{"250", 250},
                        Case{"60000", 60000}, Case{"060000", 60000}, Case{"60001", 2000},
                        Case{"0", 2000}, Case{"000", 2000}, Case{"-5", 2000}, Case{"+5", 2000},
                        Case{"12a", 2000}, Case{" 12", 2000}, Case{"12 ", 2000},
                        Case{"99999999999999999999999", 2000}}) {
    setOrUnset("OT_PAR_MDNS_WAIT", c.text);
    EXPECT_EQ(mdnsWaitMillis(), c.wait) << (c.text ? c.text : "(unset)");
  }
  // Unset here, since this plain TEST has no fixture SetUp and later tests would inherit the last
  // row's value.
  unsetenv("OT_PAR_MDNS_WAIT");
}

TEST(ListedDaemon, IsAHostAndAPortModulo65536) {
  struct Case {
    const char* entry;
    std::optional<std::pair<std::string, uint16_t>> daemon;
  };
  // Worked rows: with no colon the port is 7227; a bare colon gives 0; 65536 gives 0 and 65537
  // gives 1; the 21-digit number gives 65535; an empty host is accepted. A second colon, a sign, a
  // letter or a blank refuses the entry.
  for (const Case& c : {Case{"gpu-box", {{"gpu-box", 7227}}},
                        Case{"gpu-box:7300", {{"gpu-box", 7300}}},
                        Case{"gpu-box:", {{"gpu-box", 0}}},
                        Case{"gpu-box:65536", {{"gpu-box", 0}}},
                        Case{"gpu-box:65537", {{"gpu-box", 1}}},
                        Case{"gpu-box:0007300", {{"gpu-box", 7300}}},
                        Case{"gpu-box:999999999999999999999", {{"gpu-box", 65535}}},
                        Case{":7300", {{"", 7300}}},
                        Case{"gpu-box:73x", std::nullopt},
                        Case{"gpu-box:-1", std::nullopt},
                        Case{"gpu-box:1:2", std::nullopt},
                        Case{"gpu-box: 1", std::nullopt}}) {
    const std::optional<ListedDaemon> daemon = listedDaemon(c.entry);
    ASSERT_EQ(daemon.has_value(), c.daemon.has_value()) << c.entry;
    // Rows that expect a refusal stop after the has_value check, so no empty optional is
    // dereferenced.
    if (!daemon) continue;
    EXPECT_EQ(daemon->host, c.daemon->first) << c.entry;
    EXPECT_EQ(daemon->port, c.daemon->second) << c.entry;
  }
}

}  // namespace
}  // namespace ot::daemon_discovery_test
