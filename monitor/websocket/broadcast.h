// One frame to many clients within one deadline, for the feed: every client
// is written to without blocking and one poll waits on those whose bytes
// are not all taken yet, so a client that stops reading costs the others
// nothing and the whole send lasts at most the deadline, however many
// clients there are. Called by the thread that owns the clients (the feed
// thread, under its client-list lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "monitor/websocket/websocket_server.h"

namespace ot {

// Sends the frame to each open client, followed by a ping that carries the
// time (ping_backlog.h). First it reads what each client sent meanwhile:
// pongs answer earlier pings, a close frame or the end of the stream ends
// the client. A client that closed, whose send fails, that has not taken
// the whole frame when the deadline passes, or that has not answered a
// ping sent longer than the deadline ago, is failed (close code 1006),
// those that stopped reading with their connection reset. So a client that
// stops reading is dropped within about a deadline of its last answer,
// whatever the buffers between the two ends hold. For each client, in
// order: true when it got the whole frame.
std::vector<bool> broadcastWebSocketFrame(std::span<const std::shared_ptr<WebSocket>> clients,
                                          uint8_t opcode, const void* payload, uint32_t n,
                                          int32_t deadlineMs);

}  // namespace ot
