// Closing a served connection whose request may not have been read whole:
// a plain close with unread bytes makes Linux answer with a reset, and the
// client can lose the reply it has not read yet. Called by the thread that
// owns the socket.
#pragma once

#include <cstdint>

#include "runtime/net/socket.h"

namespace ot {

// Ends the sending side (the client sees the reply end), reads and drops
// what the client still sends until it closes or drainMs have passed, then
// closes the socket.
void closeAfterDraining(Socket& socket, int32_t drainMs);

}  // namespace ot
