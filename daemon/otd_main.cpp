// otd: lends this machine's GPUs to par programs elsewhere on the network.
// A thin main over daemonMain, with the parallel runtime's GPU warm-up and
// the worker set's GPU workers (the GPU layers' factories registered first).
#include "daemon/start/daemon_program.h"
#include "gpu/gpu_factories.h"
#include "par/gpu_warm_up.h"
#include "par/worker_set.h"

int main(int argc, char** argv) {
  ot::registerGpuFactories();
  ot::runDaemonProgram(argc, argv, {.warmUpGpu = ot::warmUpGpu, .gpuWorkers = ot::gpuWorkers});
}
