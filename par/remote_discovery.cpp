#include "par/remote_discovery.h"

#include <atomic>

namespace ot {
namespace {
std::atomic<bool> discoveryOff{false};
}  // namespace

void switchRemoteDiscoveryOff() { discoveryOff.store(true, std::memory_order_release); }

bool remoteDiscoveryOff() { return discoveryOff.load(std::memory_order_acquire); }

}  // namespace ot
