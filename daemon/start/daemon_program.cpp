#include "daemon/start/daemon_program.h"

#include <string>
#include <vector>

#include "runtime/base/process.h"

namespace ot {

void runDaemonProgram(int argc, char** argv, const DaemonRuntime& runtime) {
  openClosedStandardDescriptors();
  ignoreBrokenPipeSignal();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = daemonMain(arguments, runtime);
  endProcess(status);
}

}  // namespace ot
