// otd over fake GPU workers, for the tests of what start-up does and prints
// that need no real device: the same program around daemonMain as otd,
// with OT_TEST_FAKE_GPUS fake workers (default 1; "0" gives none, which
// otd meets as "no GPU here to serve"). Their tiles run nothing. A
// non-empty OT_TEST_BLOCK_MEMORY_MB sets the block-memory budget in place of
// half the machine's memory, so tests of what otd holds can fill it.
#include <cstdlib>
#include <memory>

#include "daemon/daemon_program.h"
#include "daemon/daemon_state.h"
#include "par/testing/fake_gpu_worker.h"

int main(int argc, char** argv) {
  const char* budget = std::getenv("OT_TEST_BLOCK_MEMORY_MB");
  if (budget != nullptr && *budget != '\0') {
    ot::daemonState().blockMemory.setCapacity(std::strtoull(budget, nullptr, 10) << 20);
  }
  const char* count = std::getenv("OT_TEST_FAKE_GPUS");
  const int gpus = count != nullptr && *count != '\0' ? std::atoi(count) : 1;
  ot::runDaemonProgram(argc, argv,
                       {.warmUpGpu = [] {},
                        .gpuWorkers = [gpus] {
                          ot::GpuWorkers list;
                          for (int i = 0; i < gpus; ++i) {
                            list.push_back(std::make_shared<ot::FakeGpuWorker>("fake:gpu"));
                          }
                          return list;
                        }});
}
