// Test helper: a TCP connection over loopback, both ends in hand: a
// listener on a port the system picks, a client connected to it and the
// server's end of the link. One thread.
#pragma once

#include "runtime/net/socket.h"

namespace ot::testing {

struct TcpPair {
  SocketRef server;  // the accepted end
  SocketRef client;
};

// Null ends when loopback could not connect.
inline TcpPair connectTcpPair() {
  SocketRef listener = listenSocket(0);
  if (!listener) return {};
  SocketRef client = connectSocket("127.0.0.1", socketLocalPort(*listener).value_or(0), 2000);
  if (!client) return {};
  return {acceptSocket(*listener, 2000), client};
}

}  // namespace ot::testing
