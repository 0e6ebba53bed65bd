// The daemon's GPU workers, in the worker set's order: taken once at
// start-up and never changed after, so every connection thread reads the
// one list without a lock. Only the connection that owns the GPUs drives a
// worker; any connection asks depth, tileFloor and deviceMemory.
#pragma once

#include <memory>
#include <vector>

#include "par/worker.h"

namespace ot {

using GpuWorkers = std::vector<std::shared_ptr<ParWorker>>;

}  // namespace ot
