// Socket pairs for tests of code that shuts another thread's socket down:
// closing one end and opening a new pair that reuses its descriptor number,
// as happens when a connection's thread closes its stream while another
// thread still knows its number.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace ot::testing {

struct SocketPair {
  int near = -1;
  int far = -1;

  SocketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      near = ends[0];
      far = ends[1];
    }
  }
  SocketPair(SocketPair&& other) noexcept
      : near(std::exchange(other.near, -1)), far(std::exchange(other.far, -1)) {}
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  ~SocketPair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }

  // Closes the near end and opens a new pair whose near end has its number
  // (the lowest free descriptor is handed out first); the test fails when
  // the system gave another number.
  SocketPair closeNearAndReuseItsNumber() {
    const int number = near;
    ::close(std::exchange(near, -1));
    SocketPair reused;
    EXPECT_EQ(reused.near, number) << "the descriptor number was not reused";
    return reused;
  }

  // A byte sent from the far end arrives at the near end, and back.
  bool stillCarriesBytes() const {
    char byte = 'x';
    return ::send(far, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(near, &byte, 1, MSG_DONTWAIT) == 1 &&
           ::send(near, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(far, &byte, 1, MSG_DONTWAIT) == 1;
  }

  // The far end reads the end of the stream (the near socket was shut down
  // or closed) within a second.
  bool farSeesTheEnd() const {
    pollfd ready{far, POLLIN, 0};
    char byte;
    return ::poll(&ready, 1, 1000) == 1 && ::recv(far, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

}  // namespace ot::testing
