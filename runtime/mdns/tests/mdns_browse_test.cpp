/*
 * Drives browseDaemons over a ScriptedMdnsChannel, which delivers datagrams at scripted
 * milliseconds and reports how long the browse listened. The timing table checks where listening
 * ends against the minimum, settle and maximum times. The entries table checks that one entry is
 * kept per host and port, and which of a loopback and a network answer survives. The report tests
 * capture stdout with OT_PAR_REPORT set and unset.
 */
#include "runtime/mdns/mdns_browse.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/testing/case_name.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/mdns/tests/scripted_mdns_channel.h"

namespace ot {
namespace {

using testing::ScriptedMdnsChannel;

constexpr Ipv4Address kHostA{10, 0, 0, 5};
constexpr Ipv4Address kHostB{10, 0, 0, 6};

// A buildServiceAnswer packet from port 5353 at atMs; value() would throw on a pool or version too
// long, which the defaults never are.
ScriptedMdnsChannel::Arrival daemonAnswer(int64_t atMs, const Ipv4Address& from, uint16_t port,
                                          std::string_view pool = "t1",
                                          std::string_view version = "1.0.4") {
  return {atMs, buildServiceAnswer(kMdnsInstanceLabel, port, pool, version).value(), from,
          kMdnsPort};
}

struct TimingCase {
  const char* what;
  std::vector<ScriptedMdnsChannel::Arrival> arrivals;
  // Passed to browseDaemons in this order; listenedMs is the expected elapsed time and entries the
  // expected count found.
  int32_t minMs, settleMs, maxMs;
  int64_t listenedMs;
  size_t entries;
};

std::vector<TimingCase> timingCases() {
  // Listening ends at the latest kept answer plus settle, but not before the minimum and never
  // after the maximum. For example: an answer at 120 ends at 120 + 200 = 320. One at 50 would end
  // at 250, so it waits for the minimum of 300. A duplicate at 250 ends at 450. An answer at 250
  // under a maximum of 300 stops at 300. With a maximum of 280, an answer at 100 would end at 300,
  // so listening stops at 280 and the answer at 290 is never read.
  return {
      {"nothing answers: the whole maximum", {}, 300, 200, 2000, 2000, 0},
      {"an answer at 120 ends at 320", {daemonAnswer(120, kHostA, 7227)}, 300, 200, 2000, 320, 1},
      {"an early answer waits for the minimum", {daemonAnswer(50, kHostA, 7227)}, 300, 200, 2000,
       300, 1},
      {"a duplicate moves the end",
       {daemonAnswer(120, kHostA, 7227), daemonAnswer(250, kHostA, 7227)}, 300, 200, 2000, 450, 1},
      {"another pool moves nothing",
       {daemonAnswer(120, kHostA, 7227, "other"), daemonAnswer(1500, kHostA, 7227, "t1x")}, 300,
       200, 2000, 2000, 0},
      {"another version moves nothing", {daemonAnswer(120, kHostA, 7227, "t1", "1.0.5")}, 300,
       200, 2000, 2000, 0},
      {"another pool does not extend a kept one",
       {daemonAnswer(120, kHostA, 7227), daemonAnswer(310, kHostB, 7227, "other")}, 300, 200,
       2000, 320, 1},
      {"the maximum caps the settling", {daemonAnswer(250, kHostA, 7227)}, 300, 200, 300, 300, 1},
      {"answers after the maximum are not read",
       {daemonAnswer(100, kHostA, 7227), daemonAnswer(290, kHostB, 7228)}, 100, 200, 280, 280, 1},
      {"junk does not end the listening",
       {{20, {1, 2, 3}, kHostA, 5353}, {30, {}, kHostA, 5353}}, 300, 200, 500, 500, 0},
  };
}

class MdnsBrowseTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(MdnsBrowseTiming, ListensUntilItsDeadline) {
  const TimingCase& c = GetParam();
  ScriptedMdnsChannel channel;
  for (const auto& arrival : c.arrivals) channel.arrive(arrival);
  const std::vector<MdnsService> found =
      browseDaemons(channel, "t1", "1.0.4", c.minMs, c.settleMs, c.maxMs);
  EXPECT_EQ(channel.elapsedMs(), c.listenedMs) << c.what;
  EXPECT_EQ(found.size(), c.entries) << c.what;
  // Exactly one close, whatever ended the listening.
  EXPECT_EQ(channel.closes, 1);
  // Checked for every wait, including the last one before the deadline, where the time left is
  // smallest.
  for (int32_t wait : channel.waits) EXPECT_GE(wait, 1) << "no wait of 0 ms or less";
}

INSTANTIATE_TEST_SUITE_P(Table, MdnsBrowseTiming, ::testing::ValuesIn(timingCases()),
                         testing::CaseName());

TEST(MdnsBrowse, SendsTheQueryOnTheNetworkThenOnTheLoopback) {
  ScriptedMdnsChannel channel;
  // With no arrivals and a maximum equal to the minimum, the only traffic is the two queries.
  browseDaemons(channel, "t1", "1.0.4", 300, 200, 300);
  ASSERT_EQ(channel.sent.size(), 2u);
  for (const auto& sent : channel.sent) {
    EXPECT_EQ(sent.bytes, buildServiceQuery());
    EXPECT_EQ(sent.address, kMdnsGroup);
    EXPECT_EQ(sent.port, kMdnsPort);
  }
  // The network send comes first, then the loopback one.
  EXPECT_FALSE(channel.sent[0].onLoopback);
  EXPECT_TRUE(channel.sent[1].onLoopback);
}

struct EntriesCase {
  const char* what;
  std::vector<ScriptedMdnsChannel::Arrival> arrivals;
  std::vector<std::pair<std::string, uint16_t>> entries;  // host, port in order
};

std::vector<EntriesCase> entriesCases() {
  const Ipv4Address lo = kLoopbackAddress;
  return {
      {"two ports on one host in order of answer",
       {daemonAnswer(10, kHostA, 7228), daemonAnswer(20, kHostA, 7227)},
       {{"10.0.0.5", 7228}, {"10.0.0.5", 7227}}},
      {"one daemon answering twice", {daemonAnswer(10, lo, 7227), daemonAnswer(11, lo, 7227)},
       {{"127.0.0.1", 7227}}},
      {"loopback and network answers of one daemon",
       {daemonAnswer(10, lo, 7227), daemonAnswer(12, kHostA, 7227)}, {{"10.0.0.5", 7227}}},
      {"the loopback alone", {daemonAnswer(10, lo, 7227)}, {{"127.0.0.1", 7227}}},
      {"the loopback with another port elsewhere",
       {daemonAnswer(10, lo, 7227), daemonAnswer(12, kHostB, 7228)},
       {{"127.0.0.1", 7227}, {"10.0.0.6", 7228}}},
      {"the loopback shadowed by another host's daemon",
       {daemonAnswer(10, kHostA, 7228), daemonAnswer(11, lo, 7227), daemonAnswer(12, kHostB, 7227)},
       {{"10.0.0.5", 7228}, {"10.0.0.6", 7227}}},
  };
}

class MdnsBrowseEntries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(MdnsBrowseEntries, OnePerHostAndPort) {
  const EntriesCase& c = GetParam();
  ScriptedMdnsChannel channel;
  for (const auto& arrival : c.arrivals) channel.arrive(arrival);
  const std::vector<MdnsService> found = browseDaemons(channel, "t1", "1.0.4", 300, 200, 2000);
  ASSERT_EQ(found.size(), c.entries.size()) << c.what;
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].host, c.entries[i].first) << c.what;
    EXPECT_EQ(found[i].port, c.entries[i].second) << c.what;
    EXPECT_EQ(found[i].pool, "t1");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MdnsBrowseEntries, ::testing::ValuesIn(entriesCases()),
                         testing::CaseName());

class MdnsBrowseReport : public ::testing::Test {
 protected:
  // Unset after each test so the variable does not reach later tests.
  void TearDown() override { unsetenv("OT_PAR_REPORT"); }
};

TEST_F(MdnsBrowseReport, LinesWhenOtParReportIsSet) {
  setenv("OT_PAR_REPORT", "1", 1);
  ScriptedMdnsChannel channel;
  // Both query sends fail, which gives the first two report lines while listening goes on.
  channel.failSends();
  channel.arrive(daemonAnswer(120, kHostA, 7227));
  channel.arrive({130, {1, 2, 3}, kHostB, 40000});
  testing::CaptureStdout capture;
  browseDaemons(channel, "t1", "1.0.4", 300, 200, 2000);
  // The answer is 150 + 2 ("t1") + 5 ("1.0.4") = 157 bytes. Listening ends at 120 + 200 = 320,
  // because the 3-byte datagram at 130 is not a daemon's answer and moves nothing.
  EXPECT_EQ(capture.finish(),
            "par: mdns: the query could not be sent on the local network (on macOS: is Local "
            "Network access allowed?)\n"
            "par: mdns: the query could not be sent on the loopback\n"
            "par: mdns: 157 bytes from 10.0.0.5:5353 after 120 ms, a daemon\n"
            "par: mdns: 3 bytes from 10.0.0.6:40000 after 130 ms, not a daemon's answer\n"
            "par: mdns: listened 320 ms\n");
}

TEST_F(MdnsBrowseReport, SilentWithoutOtParReport) {
  unsetenv("OT_PAR_REPORT");
  ScriptedMdnsChannel channel;
  channel.failSends();
  channel.arrive(daemonAnswer(120, kHostA, 7227));
  testing::CaptureStdout capture;
  const auto found = browseDaemons(channel, "t1", "1.0.4", 300, 200, 2000);
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(found.size(), 1u) << "a failed send does not stop the listening";
}

}  // namespace
}  // namespace ot
