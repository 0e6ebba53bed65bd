#include "daemon/start/daemon_program.h"

#include <malloc.h>

#include <string>
#include <vector>

#include "runtime/base/process.h"

namespace ot {

void mapLargeBuffersOnTheirOwn() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void runDaemonProgram(int argc, char** argv, const DaemonRuntime& runtime) {
  openClosedStandardDescriptors();
  ignoreBrokenPipeSignal();
  mapLargeBuffersOnTheirOwn();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = daemonMain(arguments, runtime);
  endProcess(status);
}

}  // namespace ot
