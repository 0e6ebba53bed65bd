// Test helper: runs a node script of a page test against servers the test
// started, through the headless-browser runner (browser/browser.js: Debian's
// chromium driven by a pinned playwright-core that tools/setup.sh installs).
// Call it from a test's own thread after entering a private network, so the
// browser can reach nothing but this machine's loopback.
#pragma once

#include <string>
#include <vector>

namespace ot::testing {

struct BrowserRun {
  int exitStatus = -1;  // the script's; -1 when it could not run or was stopped
  std::string output;   // its standard output and error, interleaved
};

// A path below the project's source folder.
std::string sourcePath(const std::string& relative);

// Runs `node script args...` with OT_BROWSER_RUNNER naming the runner module;
// a script still running after timeLimitMs is killed with the browser it
// started.
BrowserRun runBrowserScript(const std::string& script, const std::vector<std::string>& args,
                            int timeLimitMs = 60000);

}  // namespace ot::testing
