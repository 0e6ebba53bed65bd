// otwatch and its page as a user meets them: the otwatch program watching a
// real otd and an address where none listens, its page in headless
// Chromium, and a program's trace sent by the browser script, inside a
// private network. The script leaves a 1280x800 screenshot beside
// the test.
#include <string>

#include <gtest/gtest.h>

#include "daemon/testing/otd_process.h"
#include "monitor/testing/headless_browser.h"
#include "monitor/testing/otwatch_process.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

using testing::OtwatchProcess;

TEST(OtwatchPageInBrowser, ShowsNodesAndTracesAndFollowsTheFeedThroughARestart) {
  OT_ENTER_PRIVATE_NETWORK();
  testing::OtdProcess otd({.environment = {{"OT_PAR_SECRET", "the page test's secret"}}});
  ASSERT_TRUE(otd.start()) << otd.output();
  const std::string daemon = "127.0.0.1:" + std::to_string(otd.port());
  const std::vector<std::string> arguments = {"-port", "9400", "-trace", "9402", "-at", "127.0.0.1:1," + daemon};
  OtwatchProcess otwatch({.arguments = arguments, .environment = {{"OT_PAR_SECRET", "the page test's secret"}}});
  ASSERT_TRUE(otwatch.start()) << otwatch.output();
  const std::string screenshot = OtwatchProcess::program() + "_page_1280x800.png";
  std::vector<std::string> args = {"http://127.0.0.1:9400/", "9402", std::to_string(otwatch.pid()),
                                   OtwatchProcess::program(), OtwatchProcess::page(), otwatch.settingsDir(),
                                   screenshot, daemon, std::to_string(otd.pid())};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const testing::BrowserRun run =
      testing::runBrowserScript(testing::sourcePath("monitor/tests/browser/otwatch_page.js"), args, 90000);
  EXPECT_EQ(run.exitStatus, 0) << run.output << "\notwatch:\n" << otwatch.output();
}

}  // namespace
}  // namespace ot
