// The process-wide switch `remoteDiscoveryOff`: clear at start; the daemon's
// main sets it once, before it first builds its worker set, so that a daemon
// never looks for (or uses) other daemons. Nothing clears it. Any thread.
#pragma once

namespace ot {

// Sets the switch; later calls change nothing.
void switchRemoteDiscoveryOff();

// True once the switch is set.
bool remoteDiscoveryOff();

}  // namespace ot
