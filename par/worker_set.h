// The process's worker set: one list of workers in the order drivers try
// them, made once on first use (from OT_PAR_WORKERS, or detected from the
// registered factories, par/worker_factories.h) and kept, unchanged, for the
// life of the process. Any thread may ask; concurrent first callers wait
// for the one build (under the set's mutex) and then share its list, which
// is only read afterwards.
#pragma once

#include <string_view>

#include "par/worker_factories.h"

namespace ot {

// True when the list came from OT_PAR_WORKERS. The first call of this or of
// ensureWorkers reads the variable; when it is not empty, that call makes
// the list with parseWorkerList. Later calls only answer.
bool workersFromEnv();

// The process's list: workersFromEnv's, else, when there is still none,
// detectWorkers' (made on the first call).
const ParWorkerList& ensureWorkers();

// The list's workers, in list order, whose name is neither empty (a worker
// without a device), "cpu" nor begins with "remote:": the GPU workers a
// daemon serves. Asking a worker its name may open its device.
ParWorkerList gpuWorkers();

// A list from its comma-separated pieces, each compared exactly: "cuda"
// appends the CUDA workers, "vulkan" one Vulkan worker (unasked whether a
// device exists, without a partner), "remote" the discovered remote
// workers, each every time it stands; "cpu" (however often) one CPU worker,
// last. Other pieces, " cpu" and "" among them, are ignored.
ParWorkerList parseWorkerList(std::string_view text);

// The machine's workers: the CUDA workers (unless OT_PAR_GPU is "vulkan"),
// the Vulkan worker when it names a device (the partner of the last CUDA
// worker of the same card), the remote workers, and a CPU worker last.
ParWorkerList detectWorkers();

}  // namespace ot
