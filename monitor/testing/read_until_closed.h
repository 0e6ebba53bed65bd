// Test helper: everything a server sends on a connection until it closes it
// (or falls silent for the wait). One thread: the one that owns the socket.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/net/socket_stream.h"

namespace ot::testing {

inline std::string readUntilClosed(Socket& socket, int32_t silenceMs = 5000) {
  std::string got;
  while (socket.isOpen() && waitReadable(socket, silenceMs)) {
    std::optional<std::vector<uint8_t>> piece = socketReceiveData(socket, 65536);
    if (!piece) break;
    got.append(piece->begin(), piece->end());
  }
  return got;
}

}  // namespace ot::testing
