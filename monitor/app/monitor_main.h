// otwatch's whole life on the main thread: the options, the page file, the
// -at nodes, the three listening ports (page, feed = page + 1, trace), the
// node poller, trace listener and feed threads, the banner, and then the
// page server on the main thread until the process is ended. The shared
// state is made here before any other monitor thread exists.
#pragma once

#include <span>
#include <string>

namespace ot {

// The exit status of a start-up that failed: 2 after the usage line, 1
// after a missing page or a failed listen (each one line on standard
// output). Never returns once the monitor runs.
int monitorMain(std::span<const std::string> arguments);

}  // namespace ot
