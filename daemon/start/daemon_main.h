// daemonMain: otd from its command line to its accept loop. Start-up runs on
// the main thread in the daemon's order (warm-up, options, no remote
// discovery, the GPU workers, the slice cache, the TLS library, the
// certificate, the shared state, the listening socket, the serving line,
// the mDNS responder), each failure one line on standard output and exit
// status 1; then it accepts connections until the process is ended.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "daemon/state/gpu_workers.h"

namespace ot {

// What start-up takes from the parallel runtime: the warm-up decision (it
// starts the GPU warm-up thread when it asks for one, and returns at once)
// and the worker set's GPU workers. otd passes the runtime's own; test
// programs pass workers of their own.
struct DaemonRuntime {
  std::function<void()> warmUpGpu;
  std::function<GpuWorkers()> gpuWorkers;
};

// `arguments` are those after the program's name. Returns the exit status
// after -h or --help (0) or a start-up failure (1); after a successful
// start-up it does not return.
int daemonMain(std::span<const std::string> arguments, const DaemonRuntime& runtime);

}  // namespace ot
