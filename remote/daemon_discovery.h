// Daemon discovery: turns the program's configuration (OT_PAR_REMOTE,
// OT_PAR_POOL, OT_PAR, OT_PAR_MDNS_WAIT, read at each call) into connected
// remote workers, appended to the worker set while it is assembled. Runs on
// the calling thread and blocks it for each browse and each handshake in
// turn; keeps no state. Does nothing in a process that switched remote
// discovery off (the daemon).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "par/worker.h"

namespace ot {

// Appends one ParRemoteWorker per daemon that the configuration names and
// whose handshake and link test passed, in the order of the list (and of
// the browse within an "mdns" entry). A daemon that cannot be reached, or
// that the browse found to be this machine's own, is left out.
void discoverRemoteWorkers(std::vector<std::shared_ptr<ParWorker>>& workers);

// The longest browse: OT_PAR_MDNS_WAIT when it is decimal digits only with a
// value from 1 to 60000, else 2000.
uint32_t mdnsWaitMillis();

// A listed daemon: an OT_PAR_REMOTE entry other than "mdns".
struct ListedDaemon {
  std::string host;
  uint16_t port = 0;
};

// The host before the first ":" and the port after it, its digits read
// modulo 65536 (none: port 0); no ":" means the daemon port. None when the
// port text holds anything but digits.
std::optional<ListedDaemon> listedDaemon(std::string_view entry);

}  // namespace ot
