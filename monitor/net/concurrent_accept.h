// The accept loop of the monitor's servers (page, feed handshakes): each
// connection is served on a thread of its own, so one slow or silent peer
// holds up only itself, and at most a set number are served at once; past
// it the loop stops accepting until one ends and later peers wait in the
// listen backlog. Each serve must bound its own time. Runs on the server's
// own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "monitor/net/slot_count.h"
#include "runtime/net/socket.h"

namespace ot {

// Accepts until a stop is asked (the default token never asks), serving
// each connection with serve on a detached thread, at most max at once;
// when stopped, returns once every serve has returned.
void acceptConcurrently(Socket& listener, int32_t max, const std::function<void(SocketRef)>& serve,
                        std::stop_token stop = {});

}  // namespace ot
