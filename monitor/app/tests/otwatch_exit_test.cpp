// otwatch ending during the GPU warm-up: a start-up that fails while the
// warm-up thread is still opening its device must end with its status and
// line, never an abort in teardown running under that thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/testing/otwatch_process.h"
#include "runtime/net/socket.h"
#include "runtime/testing/private_network.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using testing::OtwatchProcess;

TEST(OtwatchExit, AFailedListenDuringTheWarmUpEndsWithStatus1EveryTime) {
  OT_ENTER_PRIVATE_NETWORK();
  const SocketRef held = listenSocket(9400);
  ASSERT_TRUE(held);
  // The page comes through a pipe, so the test chooses when otwatch gets
  // past it to the busy port: 10 to 300 ms into the warm-up, about 6 ms
  // apart. Five lanes of ten runs each, so the runs take little time
  // together (each run's warm-up costs about a quarter of a second of CPU).
  constexpr int kLanes = 5;
  constexpr int kRunsEach = 10;
  constexpr int kRuns = kLanes * kRunsEach;
  const testing::TemporaryDirectory directory;
  std::mutex failuresLock;
  std::vector<std::string> failures;
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    const std::string pagePipe = directory.path() + "/page" + std::to_string(lane);
    ASSERT_EQ(::mkfifo(pagePipe.c_str(), 0600), 0);
    lanes.emplace_back([&, lane, pagePipe] {
      for (int i = 0; i < kRunsEach; ++i) {
        const int run = i * kLanes + lane;
        const int delayMs = 10 + run * 290 / (kRuns - 1);
        OtwatchProcess otwatch({.arguments = {"-port", "9400"},
                                .environment = {{"OTWATCH_PAGE", pagePipe}, {"OT_PAR", "gpu"}, {"OT_PAR_WARMUP", "1"}}});
        std::thread feeder([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          const int fd = ::open(pagePipe.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd >= 0) {
            (void)!::write(fd, "<html></html>", 13);
            ::close(fd);
          }
        });
        const int status = otwatch.runToExit();
        feeder.join();
        if (status != 1 || otwatch.output() != "otwatch: cannot listen on the port\n") {
          std::lock_guard<std::mutex> hold(failuresLock);
          failures.push_back("after " + std::to_string(delayMs) + " ms: status " + std::to_string(status) +
                             ", output " + otwatch.output());
        }
      }
    });
  }
  for (std::thread& lane : lanes) lane.join();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns << " runs did not end cleanly";
}

}  // namespace
}  // namespace ot
