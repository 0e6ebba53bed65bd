#include "monitor/net/draining_close.h"

#include <sys/socket.h>

#include "monitor/net/deadline.h"
#include "monitor/net/socket_stream.h"

namespace ot {

void closeAfterDraining(Socket& socket, int32_t drainMs) {
  if (socket.isOpen() && shutdown(socket.handle(), SHUT_WR) == 0) {
    const Deadline deadline(drainMs);
    uint8_t scratch[4096];
    // A receive of -1 is the client's close (or an error): the socket is closed then.
    while (socket.isOpen() && deadline.remainingMs() > 0 &&
           waitReadable(socket, deadline.remainingMs())) {
      (void)socketReceiveSome(socket, scratch, sizeof scratch);
    }
  }
  closeSocket(socket);
}

}  // namespace ot
