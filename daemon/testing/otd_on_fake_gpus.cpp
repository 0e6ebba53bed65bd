// otd over fake GPU workers, for the tests of what start-up does and prints
// that need no real device: the same program around daemonMain as otd,
// with OT_TEST_FAKE_GPUS fake workers (default 1; "0" gives none, which
// otd meets as "no GPU here to serve"). Their tiles run nothing, unless
// OT_TEST_FAKE_GPUS_RUN is "saxpy": then each tile runs the saxpy example's
// body over the daemon's copies of its arrays, for tests of many programs
// whose results must be right. A non-empty OT_TEST_BLOCK_MEMORY_MB sets the
// block-memory budget in place of half the machine's memory, and a
// non-empty OT_TEST_RESULT_BOUND_MB the daemon-wide bound on result bodies,
// and a non-empty OT_TEST_IDLE_FRAME_BOUND_MB that of idle links' frame
// buffers, so tests of what otd holds can fill them.
#include <cstdlib>
#include <memory>
#include <string_view>

#include "daemon/start/daemon_program.h"
#include "daemon/state/daemon_state.h"
#include "par/examples/saxpy.h"
#include "par/testing/fake_gpu_worker.h"

namespace {

void saxpyTile(ot::ParChunk& chunk, ot::ParLayout*, ot::ParTile& tile) {
  auto& record = *reinterpret_cast<ot::examples::SaxpyRecord*>(chunk.argsBase());
  for (int64_t i = tile.lo; i < tile.hi; ++i) record.y[i] += record.a * record.x[i];
}

}  // namespace

int main(int argc, char** argv) {
  const char* budget = std::getenv("OT_TEST_BLOCK_MEMORY_MB");
  if (budget != nullptr && *budget != '\0') {
    ot::daemonState().blockMemory.setCapacity(std::strtoull(budget, nullptr, 10) << 20);
  }
  const char* resultBound = std::getenv("OT_TEST_RESULT_BOUND_MB");
  if (resultBound != nullptr && *resultBound != '\0') {
    ot::daemonState().sessionQueueLimits.daemonMaxBytes = std::strtoull(resultBound, nullptr, 10) << 20;
  }
  const char* idleFrames = std::getenv("OT_TEST_IDLE_FRAME_BOUND_MB");
  if (idleFrames != nullptr && *idleFrames != '\0') {
    ot::daemonState().idleFrameBuffers.setCapacity(std::strtoull(idleFrames, nullptr, 10) << 20);
  }
  const char* count = std::getenv("OT_TEST_FAKE_GPUS");
  const int gpus = count != nullptr && *count != '\0' ? std::atoi(count) : 1;
  const char* run = std::getenv("OT_TEST_FAKE_GPUS_RUN");
  const bool saxpy = run != nullptr && std::string_view(run) == "saxpy";
  ot::runDaemonProgram(argc, argv,
                       {.warmUpGpu = [] {},
                        .gpuWorkers = [gpus, saxpy] {
                          ot::GpuWorkers list;
                          for (int i = 0; i < gpus; ++i) {
                            auto gpu = std::make_shared<ot::FakeGpuWorker>("fake:gpu");
                            if (saxpy) gpu->setTileBody(saxpyTile);
                            list.push_back(gpu);
                          }
                          return list;
                        }});
}
