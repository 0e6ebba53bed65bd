// GPU hand-over between two programs through the daemon's connection
// handler in this process over loopback TLS, on a fake GPU worker: program
// A has prepared its block and owns the GPUs; program B's PREPARE and DATA
// are in and its connection waits for them; the time from A's FINISH sent
// to B's ANSWER read (A's release, B's next try for the GPU lock, the
// worker choice, the ANSWER). Beside it, B's same preparation with the GPUs
// free (DATA sent to ANSWER read). Prints p50 and p99 of both, and the
// daemon's time between two tries for the lock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/testing/latency_spread.h"
#include "daemon/testing/quiet_fake_gpu_daemon.h"
#include "daemon/testing/scripted_program.h"
#include "daemon/testing/table_block.h"
#include "protocol/block_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
using ot::testing::Bytes;
using ot::testing::micros;
using ot::testing::Spread;
using ot::testing::spread;

constexpr int64_t kItems = 8192;
constexpr int64_t kTileItems = 4096;
constexpr int kRounds = 40;

// PREPARE, NEED and DATA of the block; `dataSent` is set once DATA is out.
// Returns when the ANSWER was read: whether it took the block.
bool prepareStamped(ot::testing::ProgramLinks& links, const ot::testing::OfferedBlock& block,
                    std::atomic<bool>& dataSent, Clock::time_point& dataAt,
                    Clock::time_point& answerAt) {
  if (!links.control->send(ot::FrameKind::Prepare, block.prepare(kTileItems))) return false;
  std::optional<Bytes> need = links.expect(ot::FrameKind::Need);
  if (!need) return false;
  const Bytes data = block.data(*need);
  dataAt = Clock::now();
  if (!links.control->send(ot::FrameKind::Data, data)) return false;
  dataSent = true;
  std::optional<Bytes> answer = links.expect(ot::FrameKind::Answer, 20000);
  answerAt = Clock::now();
  return answer && ot::readAnswer(*answer).taken == 1;
}

}  // namespace

int main() {
  ot::testing::QuietFakeGpuDaemon daemon;
  if (!daemon.start()) {
    std::printf("otd_gpu_handover_bench: the daemon did not start\n");
    return 1;
  }
  const int32_t tryEveryMs = daemon.daemon().state().timeouts.gpuTryEveryMs;
  ot::testing::TableBlock blockA(kItems, "otd_gpu_handover_bench A");
  ot::testing::TableBlock blockB(kItems, "otd_gpu_handover_bench B");
  ot::testing::OfferedBlock offeredA(blockA, kItems);
  ot::testing::OfferedBlock offeredB(blockB, kItems);
  std::optional<ot::testing::ProgramLinks> a = ot::testing::ProgramLinks::open(daemon.port());
  std::optional<ot::testing::ProgramLinks> b = ot::testing::ProgramLinks::open(daemon.port());
  bool ok = a && b && offeredA.valid() && offeredB.valid();
  std::vector<double> handovers;
  std::vector<double> free;
  for (int round = 0; ok && round < kRounds; ++round) {
    ok = ot::testing::prepareBlock(*a, offeredA, kTileItems) == std::optional<uint8_t>(1);
    std::atomic<bool> dataSent{false};
    Clock::time_point dataAt;
    Clock::time_point answerAt;
    bool taken = false;
    std::thread programB([&] { taken = prepareStamped(*b, offeredB, dataSent, dataAt, answerAt); });
    while (ok && !dataSent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // B's connection is then reading DATA and trying for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point finishAt = Clock::now();
    ok = ok && a->control->send(ot::FrameKind::Finish);
    programB.join();
    ok = ok && taken && b->control->send(ot::FrameKind::Finish) && b->ping();
    if (!ok) break;
    handovers.push_back(micros(answerAt - finishAt));

    // The reference: the same preparation of B with the GPUs free.
    std::atomic<bool> unused{false};
    ok = prepareStamped(*b, offeredB, unused, dataAt, answerAt) &&
         b->control->send(ot::FrameKind::Finish) && b->ping().has_value();
    free.push_back(micros(answerAt - dataAt));
  }
  for (auto* links : {&a, &b}) {
    if (*links) {
      (*links)->control->close();
      (*links)->results->close();
    }
  }
  daemon.finish();
  if (!ok) {
    std::printf("otd_gpu_handover_bench: a run failed\n");
    return 1;
  }
  const Spread h = spread(handovers);
  const Spread f = spread(free);
  std::printf("A's FINISH -> B's ANSWER (B waiting):  p50 %8.1f us  p99 %8.1f us\n", h.p50, h.p99);
  std::printf("reference B's DATA -> ANSWER, GPUs free: p50 %8.1f us  p99 %8.1f us\n", f.p50, f.p99);
  std::printf("  hand-over beyond the free preparation: %.1f us at p50 (the lock is tried every %d ms)\n",
              h.p50 - f.p50, tryEveryMs);
  return 0;
}
