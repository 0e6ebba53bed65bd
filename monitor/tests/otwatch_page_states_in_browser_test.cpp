// otwatch's page in headless Chromium on a phone's screen, fed a snapshot
// that the monitor's own snapshot writer made of a monitor that lists
// 2,000 ended programs of 8 workers and has let 3,000 more go, with a
// daemon that cannot tell its free device memory
// (monitor/tests/browser/otwatch_page_states.js serves it and takes the
// feed through a stopped monitor, a drop, a refusal and a stop). The first
// paint is printed; screenshots of each state stay beside the test.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/state/monitor_state.h"
#include "monitor/testing/headless_browser.h"
#include "remote/testing/remote_worker_access.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

constexpr int kEndedPrograms = 2000;
constexpr int kWorkersEach = 8;
constexpr uint64_t kLetGo = 3000;

std::string testDirectory() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

// Two daemons online (one with a name of the full 40 bytes, one that
// reports no free device memory, as on lavapipe), one offline that was
// never reached (no memory known);
// a live program that started first, 2,000 ended programs and then 2 live
// ones, each of 8 workers with the long names remote workers have.
void fillMonitor(MonitorState& state) {
  const char* idents[] = {"gpu-box-1", "a-daemon-with-forty-bytes-of-name-012345", "gpu-box-3"};
  for (int i = 0; i < 3; ++i) {
    const std::string host = "127.0.0." + std::to_string(i + 1);
    addNode(state, host, 7227);
    MonNode& node = *state.nodes.back();
    node.worker = std::make_shared<ParRemoteWorker>(host, 7227);
    RemoteWorkerAccess::setName(*node.worker, "remote:" + host + ":" + idents[i]);
    if (i < 2) {
      RemoteWorkerAccess::setMemory(*node.worker, i == 1 ? 0 : int64_t{6000} << 20, int64_t{8192} << 20,
                                    int64_t{20000} << 20, int64_t{65536} << 20);
    }
    RemoteWorkerAccess::setPong(*node.worker, i == 0, 0, 180 + 40 * i);
    node.online = i < 2;
  }
  for (int p = 0; p < kEndedPrograms + 3; ++p) {
    std::shared_ptr<MonProgram> program = addProgram(state);
    program->block = "saxpy_block_" + std::to_string(p % 13);
    program->run = static_cast<uint32_t>(p % 50);
    program->lastRunMicros = 12345 + p;
    program->live = p == 0 || p > kEndedPrograms;
    for (int w = 0; w < kWorkersEach; ++w) {
      const std::string name = w == 0 ? "cpu" : "remote:127.0.0." + std::to_string(w) + ":gpu-box-" + std::to_string(w);
      program->workers.push_back(name);
      mapSet(program->out, name, Number{int64_t{w % 4}});
      mapSet(program->done, name, Number{int64_t{p} * 100 + w});
    }
  }
  state.programsLetGo = kLetGo;
}

TEST(OtwatchPageStatesInBrowser, ManyEndedProgramsASmallScreenAndAStaleFeed) {
  OT_ENTER_PRIVATE_NETWORK();
  MonitorState state;
  fillMonitor(state);
  const std::string snapshotFile = testDirectory() + "/otwatch_page_states_snapshot.json";
  {
    std::ofstream out(snapshotFile, std::ios::binary);
    out << buildFeedJson(state);
    ASSERT_TRUE(out.good());
  }
  const testing::BrowserRun run = testing::runBrowserScript(
      testing::sourcePath("monitor/tests/browser/otwatch_page_states.js"),
      {testing::sourcePath("monitor/page/otwatch.html"), snapshotFile, testDirectory()}, 90000);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::printf("%s\n", run.output.c_str());
  std::filesystem::remove(snapshotFile);
}

}  // namespace
}  // namespace ot
