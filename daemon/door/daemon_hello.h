// The HELLO the daemon greets every accepted connection with: the protocol
// and version, a fresh nonce, the daemon's identity and what its GPUs and
// memory can take. Called on connection threads; it asks the workers only
// what any thread may ask (depth, tileFloor, deviceMemory).
#pragma once

#include <string_view>

#include "daemon/state/gpu_workers.h"
#include "protocol/handshake.h"

namespace ot {

// DEPTH is 3 lowered to the smallest depth of any worker (as unsigned
// numbers), FLOOR 1024 raised to the largest tile floor, the VRAM figures
// the first worker's (0 without one), the RAM figures the machine's.
Hello daemonHello(const GpuWorkers& gpus, std::string_view ident, const HandshakeBytes& nonce);

}  // namespace ot
