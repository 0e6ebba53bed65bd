// What a daemon program's main does around daemonMain: descriptors 0 to 2
// onto /dev/null when closed (no socket may take number 1 and receive the
// log), SIGPIPE ignored, large buffers mapped on their own
// (mapLargeBuffersOnTheirOwn), then daemonMain, and the exit through a flush and
// _exit. The GPU warm-up thread may still be inside a GPU driver when
// start-up fails, and exit() would run the driver's static destructors
// under it. Called by the main thread only, first thing.
#pragma once

#include "daemon/start/daemon_main.h"

namespace ot {

[[noreturn]] void runDaemonProgram(int argc, char** argv, const DaemonRuntime& runtime);

// Buffers of 1 MiB and up are mapped on their own and unmapped when freed.
// Left to itself the allocator raises that threshold to the largest block
// freed (up to 32 MiB); such buffers then come from the freeing thread's
// arena and stay resident once freed, so every link's large frame, result
// body or description let go would still be held. Process-wide; a daemon
// run inside a test process sets it too.
void mapLargeBuffersOnTheirOwn();

}  // namespace ot
