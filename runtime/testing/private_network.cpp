#include "runtime/testing/private_network.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/base/environment.h"

namespace ot::testing {
namespace {

// Reads errno, so call it right after the failing call, before anything else can change errno.
std::string failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// rtentry's address fields are plain sockaddr, so the sockaddr_in is copied in byte for byte; on
// Linux both are 16 bytes.
sockaddr ipv4(const char* dotted) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &address.sin_addr);
  sockaddr plain;
  std::memcpy(&plain, &address, sizeof plain);
  return plain;
}

// lo's flags with `set` added and `clear` taken away.
std::string changeLoopbackFlags(int control, short set, short clear) {
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(control, SIOCGIFFLAGS, &request) != 0) return failure("SIOCGIFFLAGS lo");
  // Reading the flags first keeps every other flag of lo as it was; where set and clear name the
  // same bit, clear wins.
  request.ifr_flags = static_cast<short>((request.ifr_flags | set) & ~clear);
  if (ioctl(control, SIOCSIFFLAGS, &request) != 0) return failure("SIOCSIFFLAGS lo");
  return "";
}

// lo up with multicast, and 224.0.0.0/4 routed on it.
std::string setUpLoopback(int control) {
  if (std::string problem = changeLoopbackFlags(control, IFF_UP | IFF_MULTICAST, 0);
      !problem.empty()) {
    return problem;
  }

  // A writable array, because rt_dev is a non-const char pointer.
  char device[] = "lo";
  rtentry route{};
  route.rt_dst = ipv4("224.0.0.0");
  route.rt_genmask = ipv4("240.0.0.0");
  route.rt_flags = RTF_UP;
  route.rt_dev = device;
  if (ioctl(control, SIOCADDRT, &route) != 0) return failure("SIOCADDRT 224.0.0.0/4 dev lo");
  return "";
}

}  // namespace

PrivateNetwork enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    // errno is saved at once because the later calls may overwrite it.
    const int error = errno;
    if (error == EPERM || error == EINVAL || error == ENOSYS || error == EACCES) {
      const std::string why = std::string("network namespaces are unavailable here (unshare: ") +
                              std::strerror(error) +
                              "); these tests need root or CAP_SYS_ADMIN and never run on the "
                              "real network";
      if (environmentVariable("CI") == "true") {
        return {PrivateNetwork::kFailed, why + "; CI=true: a CI run must have them"};
      }
      if (environmentVariable(kNoPrivateNetworkVariable) != "1") {
        return {PrivateNetwork::kFailed, why + "; a run that cannot have them sets " +
                                             kNoPrivateNetworkVariable + "=1 to skip them"};
      }
      return {PrivateNetwork::kUnavailable,
              why + "; skipped: " + kNoPrivateNetworkVariable + "=1"};
    }
    // Any other errno is a real fault and fails whatever the variables say.
    return {PrivateNetwork::kFailed, failure("unshare(CLONE_NEWNET)")};
  }
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return {PrivateNetwork::kFailed, failure("socket")};
  const std::string problem = setUpLoopback(control);
  close(control);
  if (!problem.empty()) return {PrivateNetwork::kFailed, problem};
  return {PrivateNetwork::kReady, ""};
}

bool setPrivateLoopbackUp(bool up) {
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return false;
  const std::string problem =
      up ? changeLoopbackFlags(control, IFF_UP, 0) : changeLoopbackFlags(control, 0, IFF_UP);
  close(control);
  return problem.empty();
}

}  // namespace ot::testing
