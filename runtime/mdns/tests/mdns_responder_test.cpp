/*
 * Checks how serveMdnsQueries handles a scripted channel. It multicasts the announcement first,
 * then answers matching service queries by unicast to the querier's own address and port, drops
 * other traffic in silence, and closes the channel once stop is set. Off-link queries are dropped
 * with a report line, which is written only when OT_PAR_REPORT is set. A failed send is logged and
 * serving goes on. runMdnsResponder refuses a pool name too long to advertise.
 */
#include "runtime/mdns/mdns_responder.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/testing/case_name.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/mdns/tests/scripted_mdns_channel.h"

namespace ot {
namespace {

using testing::ScriptedMdnsChannel;

// This address is off the link only because the tests pass it to setOffLink; the scripted channel
// judges no address by its value.
constexpr Ipv4Address kOffLink{192, 0, 2, 7};

// Builds a one-question query: an all-zero ID and flags, a question count of 1, then the name, the
// type big-endian and class 0x8001. In multicast DNS the class's top bit asks for a unicast reply
// and the low bits give class IN. A type of 0x0021, for example, becomes the bytes 0x00, 0x21.
std::vector<uint8_t> queryFor(std::string_view name, uint16_t type) {
  std::vector<uint8_t> packet{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  appendDnsName(packet, name);
  packet.insert(packet.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x80,
                               0x01});
  return packet;
}

class MdnsResponderTest : public ::testing::Test {
 protected:
  // Report lines for dropped off-link queries are printed only while this variable is set; some
  // tests unset it to check the quiet path.
  void SetUp() override { setenv("OT_PAR_REPORT", "1", 1); }
  void TearDown() override { unsetenv("OT_PAR_REPORT"); }

  // Serves the script on the channel, then stops; returns what was logged.
  std::string serve() {
    // The channel calls this hook once a wait finds no arrival left, so the serve loop sees stop
    // and returns instead of waiting forever.
    channel.onScriptEnd([this] { responder.stop = true; });
    testing::CaptureStdout capture;
    serveMdnsQueries(channel, responder, answer);
    return capture.finish();
  }

  MdnsResponder responder{7227, "t1", "1.0.4"};
  const std::vector<uint8_t> answer =
      buildServiceAnswer(kMdnsInstanceLabel, 7227, "t1", "1.0.4").value();
  ScriptedMdnsChannel channel;
};

TEST_F(MdnsResponderTest, AnnouncesThenAnswersAQueryByUnicast) {
  channel.arrive({10, buildServiceQuery(), kLoopbackAddress, 40001});
  // The upper-case service name and an ANY question are still answered, so name matching ignores
  // letter case here.
  channel.arrive({20, queryFor("_OTD._TCP.local", kDnsTypeAny), {10, 0, 0, 9}, 5353});
  EXPECT_EQ(serve(),
            "otd: mdns: query from 127.0.0.1:40001, answered\n"
            "otd: mdns: query from 10.0.0.9:5353, answered\n");
  // The three sends are the announcement to the group, then one reply to each query.
  ASSERT_EQ(channel.sent.size(), 3u);
  EXPECT_EQ(channel.sent[0].address, kMdnsGroup);
  EXPECT_EQ(channel.sent[0].port, kMdnsPort);
  EXPECT_EQ(channel.sent[1].address, kLoopbackAddress);
  EXPECT_EQ(channel.sent[1].port, 40001);
  EXPECT_EQ(channel.sent[2].address, (Ipv4Address{10, 0, 0, 9}));
  EXPECT_EQ(channel.sent[2].port, 5353);
  EXPECT_EQ(channel.sent[0].bytes, answer);
  EXPECT_EQ(channel.sent[1].bytes, buildOneShotAnswer(buildServiceQuery(), answer))
      << "a querier on another port than 5353 is a one-shot querier";
  EXPECT_EQ(channel.sent[2].bytes, answer) << "a multicast DNS querier gets the answer as announced";
  // Each receive waits the responder's fixed interval, whatever the scripted arrival times are.
  for (int32_t wait : channel.waits) EXPECT_EQ(wait, kMdnsResponderWaitMs);
  EXPECT_EQ(channel.closes, 1) << "the socket is closed once stop is seen";
}

struct DroppedCase {
  const char* what;
  ScriptedMdnsChannel::Arrival arrival;
};

class MdnsResponderDrops : public MdnsResponderTest,
                           public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(MdnsResponderDrops, NoReplyAndNoReportLine) {
  // Every arrival below comes from loopback, so these drops come from the packet's content, not
  // from its source.
  channel.setOffLink(kOffLink);
  channel.arrive(GetParam().arrival);
  EXPECT_EQ(serve(), "") << GetParam().what;
  // The announcement is sent before any receive, so one send remains even when nothing is
  // answered.
  EXPECT_EQ(channel.sent.size(), 1u) << "only the announcement: " << GetParam().what;
}

// The cases are a foreign service type, a TXT question, a response sent from port 5353, and an
// empty datagram. CaseName derives each case's test name.
INSTANTIATE_TEST_SUITE_P(
    Table, MdnsResponderDrops,
    ::testing::Values(
        DroppedCase{"another service type",
                    {10, queryFor("_http._tcp.local", kDnsTypePtr), kLoopbackAddress, 40000}},
        DroppedCase{"a TXT question", {10, queryFor(kMdnsServiceType, kDnsTypeTxt), kLoopbackAddress, 40000}},
        DroppedCase{"a response",
                    {10, buildServiceAnswer("otd", 7300, "t1", "1.0.4").value(), kLoopbackAddress,
                     5353}},
        DroppedCase{"an empty datagram", {10, {}, kLoopbackAddress, 40000}}),
                         testing::CaseName());

// A query from off the link may carry a forged source: no reply, and the
// report says why it went unanswered.
TEST_F(MdnsResponderTest, QueryFromOffTheLinkIsDroppedWithAReportLine) {
  channel.setOffLink(kOffLink);
  channel.arrive({10, buildServiceQuery(), kOffLink, 40000});
  channel.arrive({20, buildServiceQuery(), kOffLink, 5353});
  EXPECT_EQ(serve(),
            "otd: mdns: query from 192.0.2.7:40000, not on a local subnet, dropped\n"
            "otd: mdns: query from 192.0.2.7:5353, not on a local subnet, dropped\n");
  EXPECT_EQ(channel.sent.size(), 1u) << "only the announcement";

  unsetenv("OT_PAR_REPORT");
  ScriptedMdnsChannel quiet;
  quiet.setOffLink(kOffLink);
  quiet.arrive({10, buildServiceQuery(), kOffLink, 40000});
  quiet.onScriptEnd([this] { responder.stop = true; });
  // The first serve left stop true; without resetting it, the second serve would end right after
  // its announcement.
  responder.stop = false;
  testing::CaptureStdout capture;
  serveMdnsQueries(quiet, responder, answer);
  EXPECT_EQ(capture.finish(), "") << "a report line, written only with OT_PAR_REPORT";
  EXPECT_EQ(quiet.sent.size(), 1u);
}

TEST_F(MdnsResponderTest, FailedAnnouncementIsLoggedAndServingGoesOn) {
  // The send-failure message below still appears with the variable unset, so only off-link drop
  // lines depend on it.
  unsetenv("OT_PAR_REPORT");
  // A failed send is still recorded, so the count of 2 is the failed announcement plus the reply
  // to the query.
  channel.failSends();
  channel.arrive({10, buildServiceQuery(), kLoopbackAddress, 40001});
  EXPECT_EQ(serve(),
            "otd: mdns: cannot send on the local network (on macOS: is Local Network access "
            "allowed?); found on this machine only\n");
  EXPECT_EQ(channel.sent.size(), 2u) << "the query is still answered";
}

TEST_F(MdnsResponderTest, StopSetBeforeTheStartEndsAfterTheAnnouncement) {
  // With stop already true, the announcement goes out but no receive happens: waits stays empty
  // and the channel is closed once.
  responder.stop = true;
  testing::CaptureStdout capture;
  serveMdnsQueries(channel, responder, answer);
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(channel.sent.size(), 1u);
  EXPECT_TRUE(channel.waits.empty());
  EXPECT_EQ(channel.closes, 1);
}

TEST(MdnsResponderStart, RefusesAPoolNameTooLongForItsTxtString) {
  // A pool name one byte over kMdnsPoolMax makes runMdnsResponder print only this refusal.
  MdnsResponder responder(7227, std::string(kMdnsPoolMax + 1, 'p'), "1.0.4");
  testing::CaptureStdout capture;
  runMdnsResponder(responder);
  EXPECT_EQ(capture.finish(),
            "otd: mdns: the pool name or version is too long to advertise (at most 250 and 251 "
            "bytes), not advertising\n");
}

TEST(MdnsResponderStart, Describe) {
  MdnsResponder responder(7227, "t1", "1.0.4");
  // The text shows the port and the stop flag as 0 or 1.
  EXPECT_EQ(responder.describe(), "<MdnsResponder>(7227, 0)");
  responder.stop = true;
  EXPECT_EQ(responder.describe(), "<MdnsResponder>(7227, 1)");
}

}  // namespace
}  // namespace ot
