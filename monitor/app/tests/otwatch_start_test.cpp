// otwatch started as a user starts it: the usage line, the missing page, a
// busy port, the banner, and the nodes of -at, inside a private network (the
// poller browses mDNS).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/testing/feed_client.h"
#include "monitor/testing/otwatch_process.h"
#include "runtime/net/socket.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

using testing::OtwatchProcess;

constexpr const char* kUsage = "usage: otwatch [-port N] [-trace N] [-pool NAME] [-at host[:port],...]\n";

std::string banner(unsigned pagePort, unsigned tracePort) {
  return "otwatch: the page at http://localhost:" + std::to_string(pagePort) +
         "/ ; programs trace to OT_PAR_TRACE=<this host>:" + std::to_string(tracePort) + "\n";
}

class OtwatchStartTest : public ::testing::Test {
 protected:
  void SetUp() override { OT_ENTER_PRIVATE_NETWORK(); }
};

TEST_F(OtwatchStartTest, AnythingButItsOptionsGetsTheUsageLineAndStatus2) {
  const std::vector<std::vector<std::string>> rows = {
      {"-h"}, {"--help"}, {"-port"}, {"-port", "7000", "-trace"}, {"-x", "1"}, {"7480"}, {"-at", "a", "extra"},
  };
  for (const std::vector<std::string>& arguments : rows) {
    OtwatchProcess otwatch({.arguments = arguments});
    EXPECT_EQ(otwatch.runToExit(), 2) << arguments[0];
    EXPECT_EQ(otwatch.output(), kUsage) << arguments[0];
  }
}

TEST_F(OtwatchStartTest, AMissingPageEndsWithStatus1BeforeAnyPort) {
  // The page port is held: the page's line still comes, as no port is tried.
  const SocketRef held = listenSocket(7480);
  ASSERT_TRUE(held);
  OtwatchProcess otwatch({.environment = {{"OTWATCH_PAGE", "/nonexistent/otwatch.html"}}});
  EXPECT_EQ(otwatch.runToExit(), 1);
  EXPECT_EQ(otwatch.output(), "otwatch: no page at /nonexistent/otwatch.html (OTWATCH_PAGE names another)\n");
}

TEST_F(OtwatchStartTest, ABusyPortEndsWithStatus1) {
  // The page's, the feed's (the page's + 1) and the trace port, each held in turn.
  for (const uint16_t busy : {uint16_t{9100}, uint16_t{9101}, uint16_t{9200}}) {
    const SocketRef held = listenSocket(busy);
    ASSERT_TRUE(held);
    OtwatchProcess otwatch({.arguments = {"-port", "9100", "-trace", "9200"}});
    EXPECT_EQ(otwatch.runToExit(), 1) << busy;
    EXPECT_EQ(otwatch.output(), "otwatch: cannot listen on the port\n") << busy;
  }
}

TEST_F(OtwatchStartTest, PrintsTheBannerAndWatchesEveryAtNodeOnce) {
  // "1000x" reads as 10072; gpu1 is listed twice but watched once.
  OtwatchProcess otwatch({.arguments = {"-port", "1000x", "-trace", "9300", "-at", "gpu1,gpu2:9000", "-at", "gpu1"}});
  ASSERT_TRUE(otwatch.start()) << otwatch.output();
  EXPECT_EQ(otwatch.output(), banner(10072, 9300));

  std::unique_ptr<testing::FeedClient> feed = testing::FeedClient::open(10073);
  ASSERT_TRUE(feed);
  const std::optional<std::string> frame = feed->nextText();
  ASSERT_TRUE(frame);
  const nlohmann::json snapshot = nlohmann::json::parse(*frame);
  ASSERT_EQ(snapshot["nodes"].size(), 2u) << *frame;
  EXPECT_EQ(snapshot["nodes"][0]["id"], "gpu1:7227");
  EXPECT_EQ(snapshot["nodes"][1]["id"], "gpu2:9000");
  EXPECT_EQ(snapshot["programs"].size(), 0u);
  EXPECT_TRUE(connectSocket("127.0.0.1", 9300, 2000)) << "the trace port listens";
}

TEST_F(OtwatchStartTest, RunsTheGpuWarmUpDecisionFirst) {
  // Asked for, the warm-up opens a GPU in the background while otwatch
  // starts, and says so; OT_PAR_WARMUP=0 (the fixture's) leaves it out.
  OtwatchProcess warming({.environment = {{"OT_PAR", "gpu"}, {"OT_PAR_WARMUP", "1"}, {"OT_PAR_REPORT", "1"}}});
  ASSERT_TRUE(warming.start()) << warming.output();
  EXPECT_TRUE(warming.waitForOutput(" in the background (", 30000)) << warming.output();

  warming.stop();

  OtwatchProcess cold({.environment = {{"OT_PAR", "gpu"}, {"OT_PAR_REPORT", "1"}}});
  ASSERT_TRUE(cold.start()) << cold.output();
  EXPECT_FALSE(cold.waitForOutput(" in the background (", 1000)) << cold.output();
}

}  // namespace
}  // namespace ot
