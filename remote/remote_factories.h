// Hands the worker set (par/worker_factories.h) this build's remote
// discovery, discoverRemoteWorkers. A program's main calls it at start-up,
// beside registerGpuFactories and before the worker set is first asked for;
// any thread may, and a second call changes nothing.
#pragma once

namespace ot {

// Registers discoverRemoteWorkers as the worker set's remote discovery.
void registerRemoteFactories();

}  // namespace ot
