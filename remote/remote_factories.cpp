/*
 * Registers this build's remote discovery with the worker set.
 */
#include "remote/remote_factories.h"

#include "par/worker_factories.h"
#include "remote/daemon_discovery.h"

namespace ot {

void registerRemoteFactories() { registerRemoteDiscovery(discoverRemoteWorkers); }

}  // namespace ot
