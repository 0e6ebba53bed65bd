// The page server and the WebSocket server as a real browser meets them:
// headless Chromium loads the page, and the page's WebSocket takes frames of
// every length form whole.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/feed/feed.h"
#include "monitor/page/page_server.h"
#include "monitor/testing/headless_browser.h"
#include "monitor/websocket/websocket_server.h"
#include "runtime/base/hex.h"
#include "runtime/base/sha256.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>otwatch test page</title></head>
<body><p id="feed-port">__FEED_PORT__</p>
<script>
window.__messages = [];
window.__state = 'connecting';
const socket = new WebSocket('ws://' + location.hostname + ':__FEED_PORT__/');
socket.onopen = () => { window.__state = 'open'; };
socket.onmessage = (event) => { window.__messages.push(event.data); };
socket.onclose = (event) => { window.__state = 'closed ' + event.code; };
</script></body></html>)";

std::string sha256Hex(const std::string& text) {
  const Sha256Digest digest = sha256(text.data(), text.size());
  return hexLower(digest.data(), digest.size());
}

// The page on one port and the feed on the next, each served by a thread
// of its own, inside a network namespace of the test's own.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OT_ENTER_PRIVATE_NETWORK();
    feed_ = listenWebSocket(0);
    ASSERT_TRUE(feed_);
    page_.listener = listenSocket(0);
    ASSERT_TRUE(page_.listener);
    page_.page = kPage;
    page_.feedPort = socketLocalPort(*feed_->listener).value_or(0);
    pagePort_ = socketLocalPort(*page_.listener).value_or(0);
    pageServer_ = std::jthread([this](std::stop_token stop) { servePage(page_, stop); });
  }
  void TearDown() override {
    if (!pageServer_.joinable()) return;
    pageServer_.request_stop();
    if (SocketRef wake = connectSocket("127.0.0.1", pagePort_, 1000)) closeSocket(*wake);
    pageServer_.join();
  }
  std::string pageUrl() const { return "http://127.0.0.1:" + std::to_string(pagePort_) + "/"; }
  // The script's words: the page's URL, the mode, and what the page must hold.
  std::vector<std::string> scriptArgs(const char* mode) const {
    return {pageUrl(), mode, std::to_string(page_.feedPort), sha256Hex(pageBody(kPage, page_.feedPort))};
  }

  MonPage page_;
  uint16_t pagePort_ = 0;
  std::unique_ptr<WebSocketServer> feed_;
  std::jthread pageServer_;
};

TEST_F(BrowserTest, ChromiumLoadsThePageWithTheFeedPortWrittenIn) {
  const testing::BrowserRun run = testing::runBrowserScript(
      testing::sourcePath("monitor/tests/browser/page_and_feed.js"), scriptArgs("page"));
  EXPECT_EQ(run.exitStatus, 0) << run.output;
}

TEST_F(BrowserTest, ChromiumsWebSocketTakesTextFramesWhole) {
  // Payloads in each length form, with text beyond ASCII.
  std::string longText;
  for (int i = 0; longText.size() < 70000; ++i) longText += "node " + std::to_string(i) + " é ";
  const std::vector<std::string> payloads = {"{\"nodes\":[],\"programs\":[]}", std::string(300, 'a') + "ü",
                                             longText};
  std::jthread feeder([&](std::stop_token stop) {
    std::shared_ptr<WebSocket> client;
    while (!client && !stop.stop_requested()) client = acceptWebSocket(*feed_, 200);
    if (!client) return;
    for (const std::string& payload : payloads) {
      sendWebSocketFrame(*client, 1, payload.data(), static_cast<uint32_t>(payload.size()));
    }
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::vector<std::string> args = scriptArgs("feed");
  args.push_back(std::to_string(payloads.size()));
  const testing::BrowserRun run =
      testing::runBrowserScript(testing::sourcePath("monitor/tests/browser/page_and_feed.js"), args);
  feeder.request_stop();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  std::string expected;
  for (const std::string& payload : payloads) expected += "message " + sha256Hex(payload) + "\n";
  EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
}

// The feed drops a client whose pings go unanswered for its send deadline.
// Chromium answers them below the tab's thread, so a page whose thread is
// busy (a long layout, a slow script) for twice the deadline is not dropped.
TEST_F(BrowserTest, ABusyTabStillAnswersTheFeedsPingsAndKeepsItsPlace) {
  auto state = std::make_shared<MonitorState>();
  addNode(*state, "gpu1", 7227);
  auto feed = std::make_shared<MonFeed>();
  feed->server = std::move(feed_);
  feed->limits = {.periodMs = 100, .sendDeadlineMs = 1000};
  std::jthread feeding([state, feed](std::stop_token stop) { runFeed(state, feed, stop); });
  std::vector<std::string> args = scriptArgs("busy");
  args.push_back("2500");  // ms, well past the deadline and the next cycle
  const testing::BrowserRun run =
      testing::runBrowserScript(testing::sourcePath("monitor/tests/browser/page_and_feed.js"), args);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::printf("%s", run.output.c_str());
}

}  // namespace
}  // namespace ot
