// Test helper: how many connections the kernel has completed on a listening
// TCP socket that nobody has accepted yet (TCP_INFO of a listener). A test
// that waits for it to reach zero knows its server has taken every
// connection made so far; one that sees a connection there knows the server
// has not taken it.
#pragma once

#include <cstdint>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "runtime/net/socket.h"

namespace ot::testing {

// None when the socket is not a TCP listener.
inline std::optional<uint32_t> connectionsAwaitingAccept(const Socket& listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(listener.handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      info.tcpi_state != TCP_LISTEN) {
    return std::nullopt;
  }
  return info.tcpi_unacked;  // a listener reports its accept queue here
}

}  // namespace ot::testing
