// otd advertising itself, inside a private network: the landed browse
// finds it with its port and pool, and a standard DNS client (dig) asking
// it directly on port 5353 from another port reads the PTR, the SRV with
// the port and the TXT with the pool from a well-formed answer.
#include <gtest/gtest.h>

#include <string>

#include "daemon/testing/otd_process.h"
#include "protocol/catalogue.h"
#include "runtime/mdns/mdns_browse.h"
#include "runtime/testing/command_output.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

using testing::OtdProcess;

TEST(OtdMdns, TheBrowseAndDigFindItWithItsPortAndPool) {
  OT_ENTER_PRIVATE_NETWORK();
  const uint16_t port = OtdProcess::freePort();
  OtdProcess otd({.program = "otd_on_fake_gpus",
                  .arguments = std::vector<std::string>{"-pool", "lab", "-port", std::to_string(port)}});
  ASSERT_TRUE(otd.start()) << otd.output();
  ASSERT_TRUE(otd.waitForOutput("otd: advertising _otd._tcp in pool lab\n", 5000)) << otd.output();

  // The responder's socket opens on its own thread after the line: a browse
  // that asked before it was there hears nothing, so it asks again.
  std::vector<MdnsService> found;
  ASSERT_TRUE(testing::eventually([&] {
    found = discoverDaemons("lab", kProtocolVersion, 300, 200, 1000);
    return !found.empty();
  })) << otd.output();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, port);
  EXPECT_EQ(found[0].pool, "lab");
  EXPECT_TRUE(discoverDaemons("other", kProtocolVersion, 300, 100, 1000).empty());

  const std::string answer = testing::commandOutput(
      "dig -p 5353 @127.0.0.1 _otd._tcp.local PTR +time=3 +tries=2 2>&1");
  EXPECT_NE(answer.find("status: NOERROR"), std::string::npos) << answer;
  EXPECT_NE(answer.find("PTR\totd._otd._tcp.local."), std::string::npos) << answer;
  EXPECT_NE(answer.find("SRV\t0 0 " + std::to_string(port) + " "), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"pool=lab\""), std::string::npos) << answer;
  EXPECT_EQ(answer.find("malformed"), std::string::npos) << answer;
}

}  // namespace
}  // namespace ot
