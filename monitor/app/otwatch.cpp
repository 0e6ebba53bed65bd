// otwatch: the monitor of the daemons on the network and the programs that
// trace to it (monitor_main.h), after the parallel runtime's GPU warm-up
// decision (the GPU layers' device openers registered first). It ends as
// otd does: flushed and without static teardown, which the warm-up thread
// may still be running under.
#include <string>
#include <vector>

#include "gpu/gpu_factories.h"
#include "monitor/app/monitor_main.h"
#include "par/gpu_warm_up.h"
#include "runtime/base/process.h"

int main() {
  ot::ignoreBrokenPipeSignal();
  ot::registerGpuFactories();
  ot::warmUpGpu();
  const std::vector<std::string>& arguments = ot::processArguments();
  ot::endProcess(ot::monitorMain(arguments));
}
