// otwatch's page in headless Chromium against a feed whose every place is
// held by a client that finished its upgrade and then never read
// (monitor/tests/browser/idle_feed_clients.js opens them): the real page
// server and feed over loopback, the snapshots small enough that the
// buffers between the feed and an idle client would hold them for hours.
// The feed drops the idle clients by their unanswered pings, so the page,
// turned away at first, gets in and shows the monitor live.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/feed/feed.h"
#include "monitor/page/page_server.h"
#include "monitor/testing/headless_browser.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(IdleFeedClientsInBrowser, ThePageGetsInPastAFeedFullOfIdleClientsAndShowsItLive) {
  OT_ENTER_PRIVATE_NETWORK();
  auto state = std::make_shared<MonitorState>();
  addNode(*state, "gpu1", 7227);  // a snapshot of a few hundred bytes
  auto feed = std::make_shared<MonFeed>();
  feed->server = listenWebSocket(0);
  ASSERT_TRUE(feed->server);
  const FeedLimits limits;  // otwatch's own: the send deadline and the cap
  feed->limits = limits;
  MonPage page;
  page.listener = listenSocket(0);
  ASSERT_TRUE(page.listener);
  page.page = readFile(testing::sourcePath("monitor/page/otwatch.html"));
  ASSERT_FALSE(page.page.empty());
  page.feedPort = socketLocalPort(*feed->server->listener).value_or(0);
  const uint16_t pagePort = socketLocalPort(*page.listener).value_or(0);
  std::jthread pageServer([&page](std::stop_token stop) { servePage(page, stop); });
  std::jthread feeding([state, feed](std::stop_token stop) { runFeed(state, feed, stop); });

  const testing::BrowserRun run = testing::runBrowserScript(
      testing::sourcePath("monitor/tests/browser/idle_feed_clients.js"),
      {"http://127.0.0.1:" + std::to_string(pagePort) + "/", std::to_string(page.feedPort),
       std::to_string(limits.clientsMax), "20000"});
  feeding.request_stop();
  feeding.join();
  std::printf("%s", run.output.c_str());
  std::printf("%zu-byte snapshots, send deadline %.1f s\n", feed->snapshot.size(), limits.sendDeadlineMs / 1e3);
  EXPECT_EQ(run.exitStatus, 0) << run.output;

  pageServer.request_stop();
  if (SocketRef wake = connectSocket("127.0.0.1", pagePort, 1000)) closeSocket(*wake);
}

}  // namespace
}  // namespace ot
