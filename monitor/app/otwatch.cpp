// otwatch: the monitor of the daemons on the network and the programs that
// trace to it (monitor_main.h).
#include <string>
#include <vector>

#include "monitor/app/monitor_main.h"
#include "runtime/base/process.h"

int main() {
  ot::ignoreBrokenPipeSignal();
  const std::vector<std::string>& arguments = ot::processArguments();
  return ot::monitorMain(arguments);
}
