#include "daemon/door/daemon_hello.h"

#include <algorithm>

#include "par/system_memory.h"
#include "runtime/base/host_facts.h"

namespace ot {

Hello daemonHello(const GpuWorkers& gpus, std::string_view ident, const HandshakeBytes& nonce) {
  Hello hello;
  hello.proto = kProtocolNumber;
  hello.nonce = std::vector<uint8_t>(nonce.begin(), nonce.end());
  hello.version = std::string(kProtocolVersion);
  hello.ident = std::string(ident);
  hello.machine = machineId();
  hello.depth = kDaemonDepthMax;
  hello.floor = kDaemonFloorMin;
  for (const auto& gpu : gpus) {
    hello.depth = std::min(hello.depth, static_cast<uint32_t>(gpu->depth()));
    const int64_t floor = gpu->tileFloor();
    if (floor > 0) hello.floor = std::max(hello.floor, static_cast<uint64_t>(floor));
  }
  if (!gpus.empty()) gpus.front()->deviceMemory(hello.vramTotal, hello.vramFree);
  systemMemory(hello.ramTotal, hello.ramFree);
  hello.layout = dataLayout();
  return hello;
}

}  // namespace ot
