// otwatch's page in headless Chromium behind a 10 Mbit/s link: the test's
// own network namespace has its loopback shaped by a token bucket (tc
// tbf), and the page and feed are served in this process over a monitor
// that lists 32 ended programs of 256 workers each (what 32 trace
// connections naming that many workers and closing can leave) beside a live
// one whose tiles go on. The page must stay live: no drop, no stale
// figures, and fresh snapshots all along
// (monitor/tests/browser/otwatch_page_slow_link.js).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/feed/feed.h"
#include "monitor/page/page_server.h"
#include "monitor/state/monitor_state.h"
#include "monitor/testing/headless_browser.h"
#include "monitor/trace/trace_record.h"
#include "monitor/websocket/websocket_server.h"
#include "runtime/base/files.h"
#include "runtime/base/thread.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

constexpr const char* kTc = "/usr/sbin/tc";

// 32 ended programs of 256 workers with the longest names a hostile
// sender can give, about 1.2 MB of snapshot before workers were listed
// within a bound; then a live one of 8 whose tiles the test moves on.
std::shared_ptr<MonProgram> fillWithWideEndedPrograms(MonitorState& state) {
  for (int p = 0; p < 32; ++p) {
    std::shared_ptr<MonProgram> program = addProgram(state);
    std::lock_guard<Mutex> hold(state.lock);
    program->block = "saxpy_block_" + std::to_string(p);
    for (int w = 0; w < 256; ++w) {
      // 40 bytes, the longest a trace record names, most of them bytes
      // that are not UTF-8 (each written as U+FFFD, 3 bytes).
      std::string name = "w" + std::to_string(p) + "." + std::to_string(w) + "-";
      name.resize(kTraceTextMax, '\xff');
      program->workers.push_back(name);
      mapSet(program->done, name, Number{int64_t{1000} * w + p});
    }
    endProgramLocked(state, *program);
  }
  std::shared_ptr<MonProgram> live = addProgram(state);
  std::lock_guard<Mutex> hold(state.lock);
  live->block = "still_running";
  for (int w = 0; w < 8; ++w) live->workers.push_back("worker-" + std::to_string(w));
  return live;
}

TEST(OtwatchPageOnASlowLinkInBrowser, StaysLiveBehind10MbitWithProgramsOf256Workers) {
  OT_ENTER_PRIVATE_NETWORK();
  if (!std::filesystem::exists(kTc)) GTEST_SKIP() << kTc << " is missing: no link to shape";
  // Every byte between the browser and the servers crosses this loopback,
  // in packets of an Ethernet's size (the bucket drops a packet larger
  // than its burst).
  ASSERT_EQ(std::system("ip link set dev lo mtu 1500 && "
                        "/usr/sbin/tc qdisc add dev lo root tbf rate 10mbit burst 16kb latency 50ms"),
            0);

  auto state = std::make_shared<MonitorState>();
  addNode(*state, "127.0.0.9", 7227);
  std::shared_ptr<MonProgram> live = fillWithWideEndedPrograms(*state);
  auto feed = std::make_shared<MonFeed>();
  feed->server = listenWebSocket(0);
  ASSERT_TRUE(feed->server);
  MonPage page;
  page.listener = listenSocket(0);
  ASSERT_TRUE(page.listener);
  std::optional<std::string> pageText = filesReadText(testing::sourcePath("monitor/page/otwatch.html"));
  ASSERT_TRUE(pageText);
  page.page = std::move(*pageText);
  page.feedPort = socketLocalPort(*feed->server->listener).value_or(0);
  const uint16_t pagePort = socketLocalPort(*page.listener).value_or(0);
  std::jthread pageServer([&page](std::stop_token stop) { servePage(page, stop); });
  std::jthread feeding([state, feed](std::stop_token stop) { runFeed(state, feed, stop); });
  std::jthread working([state, live](std::stop_token stop) {
    for (int64_t tick = 1; !stop.stop_requested(); ++tick) {
      {
        std::lock_guard<Mutex> hold(state->lock);
        for (const std::string& name : live->workers) mapSet(live->done, name, Number{tick * 5});
      }
      sleepMilliseconds(100);
    }
  });

  const testing::BrowserRun run = testing::runBrowserScript(
      testing::sourcePath("monitor/tests/browser/otwatch_page_slow_link.js"),
      {"http://127.0.0.1:" + std::to_string(pagePort) + "/", "20000"}, 90000);
  std::printf("%s\n", run.output.c_str());
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::fflush(stdout);
  (void)std::system("/usr/sbin/tc -s qdisc show dev lo");

  working.request_stop();
  feeding.request_stop();
  feeding.join();
  pageServer.request_stop();
  if (SocketRef wake = connectSocket("127.0.0.1", pagePort, 1000)) closeSocket(*wake);
}

}  // namespace
}  // namespace ot
