// What a daemon program's main does around daemonMain: descriptors 0 to 2
// onto /dev/null when closed (no socket may take number 1 and receive the
// log), SIGPIPE ignored, then daemonMain, and the exit through a flush and
// _exit. The GPU warm-up thread may still be inside a GPU driver when
// start-up fails, and exit() would run the driver's static destructors
// under it. Called by the main thread only, first thing.
#pragma once

#include "daemon/start/daemon_main.h"

namespace ot {

[[noreturn]] void runDaemonProgram(int argc, char** argv, const DaemonRuntime& runtime);

}  // namespace ot
