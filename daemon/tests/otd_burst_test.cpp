// Many programs on one host start together against otd (over fake GPU
// workers whose tiles run saxpy on the CPU, so that blocks do not queue on
// a device): every one gets both links answered, round after round, and each
// block is either right or refused as busy (the GPUs are one program's at a
// time), counted apart.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "daemon/testing/otd_process.h"
#include "daemon/testing/scripted_program.h"
#include "par/examples/saxpy.h"
#include "protocol/block_messages.h"
#include "runtime/testing/sanitizers.h"

namespace ot {
namespace {

using testing::OtdProcess;
using testing::ProgramLinks;

constexpr int64_t kItems = 4096;
// The programs of a round start one every 2 ms (200 within 0.4 s), as a
// pool's scheduler starts them. Under the sanitizers every handshake takes
// several times as long and the figure measures the checker, not the door:
// plain builds only.
constexpr int32_t kStartEveryMs = 2;

struct RoundFigures {
  std::atomic<int> in{0}, right{0}, busy{0}, wrong{0};
};

// One program: both links, then one saxpy block of its own run to its end
// unless the daemon is busy; its links stay open until every program of
// the round has had its turn.
void runProgram(uint16_t port, int32_t startMs, RoundFigures& figures, std::barrier<>& together) {
  // The programs' own TLS work stands for other hosts' processors: their
  // threads give way to otd's, so that a loaded machine does not starve the
  // daemon's accept loop behind 200 client handshakes.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  std::vector<float> x(kItems), y(kItems, 0.0f);
  for (int64_t i = 0; i < kItems; ++i) x[i] = static_cast<float>(i % 97);
  examples::SaxpyBlock block(3.0f, x.data(), y.data(), kItems);
  testing::OfferedBlock offered(block, kItems);
  together.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(startMs));
  std::optional<ProgramLinks> links = ProgramLinks::open(port);
  if (links) {
    ++figures.in;
    const std::optional<uint8_t> taken = testing::prepareBlock(*links, offered, kItems);
    if (taken == std::optional<uint8_t>(static_cast<uint8_t>(Taken::Busy))) {
      ++figures.busy;
    } else {
      bool right = taken == std::optional<uint8_t>(1) &&
                   links->control->send(FrameKind::Tile, offered.tile(0, 0, kItems));
      std::optional<testing::Bytes> done = right ? links->nextDone(30000) : std::nullopt;
      right = done && offered.applyResult(*done);
      for (int64_t i = 0; right && i < kItems; ++i) right = y[i] == 3.0f * x[i];
      ++(right ? figures.right : figures.wrong);
      links->control->send(FrameKind::Finish);
    }
  }
  together.arrive_and_wait();
}

TEST(OtdBurst, ProgramsStartingTogetherFromOneHostAllGetIn) {
#ifdef OT_SANITIZED
  GTEST_SKIP() << "the sanitizers slow every handshake past the program's waits";
#endif
  OtdProcess otd({.program = "otd_on_fake_gpus", .environment = {{"OT_TEST_FAKE_GPUS_RUN", "saxpy"}}});
  ASSERT_TRUE(otd.start()) << otd.output();
  for (int programs : {50, 200}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message() << programs << " programs, round " << round);
      RoundFigures figures;
      std::barrier together(programs);
      std::vector<std::thread> threads;
      for (int i = 0; i < programs; ++i) {
        threads.emplace_back([&, i] { runProgram(otd.port(), i * kStartEveryMs, figures, together); });
      }
      for (std::thread& thread : threads) thread.join();
      EXPECT_EQ(figures.in.load(), programs) << "both links answered";
      EXPECT_EQ(figures.wrong.load(), 0);
      EXPECT_EQ(figures.right + figures.busy, figures.in.load());
      EXPECT_GE(figures.right.load(), 1);
      std::printf("%d programs at once: %d in, %d blocks right, %d busy\n", programs, figures.in.load(),
                  figures.right.load(), figures.busy.load());
    }
  }
}

}  // namespace
}  // namespace ot
