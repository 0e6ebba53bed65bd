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

// Sends the frame to each open client. A client whose send fails, that has
// not taken the whole frame when the deadline passes, or that still has not
// taken a frame sent longer than the deadline ago (its unacknowledged
// bytes, frame_backlog.h), is failed (close code 1006) with its connection
// reset. So what the system holds unsent for one client is bounded by what
// the feed sends it within one deadline, whatever the buffer sizes. For
// each client, in order: true when it got the whole frame.
// A client on a secure session is written to as sendWebSocketFrame does,
// without the deadline.
std::vector<bool> broadcastWebSocketFrame(std::span<const std::shared_ptr<WebSocket>> clients,
                                          uint8_t opcode, const void* payload, uint32_t n,
                                          int32_t deadlineMs);

}  // namespace ot
