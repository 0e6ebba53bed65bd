// One frame to many clients, for the feed, without any client waiting on
// another: each client has its own queue (send_queue.h) that is written as
// its socket takes it, never blocking, and one poll waits on every client
// with bytes left. A client slower than the feed gets the latest frame
// once it has taken the one before (frames it has not begun are replaced,
// not queued); one that takes no frame within the deadline is dropped on
// its own; the others go on as before. Called by the thread that owns the
// clients (the feed thread).
//
// A frame is queued once, as one buffer shared by every client's queue; a
// client holds at most two, so the frames held at once number at most
// deadline / period + 2 (six with the feed's 2 s and 500 ms), however many
// clients there are.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "monitor/websocket/websocket_server.h"

namespace ot {

// Queues the frame, followed by a ping that carries the time
// (ping_backlog.h), for each open client, and hands each socket what it
// takes at once. First it reads what each client sent meanwhile: pongs
// answer earlier pings, a close frame or the end of the stream ends the
// client. A client that closed, whose send fails, or that has not answered
// a ping its socket took longer than the deadline ago, is failed (close
// code 1006), one that stopped reading with its connection reset. So a
// client that stops reading is dropped within about a deadline of its last
// answer, whatever the buffers between the two ends hold.
void queueWebSocketFrame(std::span<const std::shared_ptr<WebSocket>> clients, uint8_t opcode,
                         const void* payload, uint32_t n, int32_t deadlineMs);

// Writes the clients' queued bytes as their sockets take them, waiting up
// to waitMs for room. A client whose send fails is failed; one that has not
// taken the whole of a frame within the deadline of when it could begin
// (send_queue.h) is failed with its connection reset. True while some open
// client has bytes left.
bool writeQueuedFrames(std::span<const std::shared_ptr<WebSocket>> clients, int32_t waitMs,
                       int32_t deadlineMs);

}  // namespace ot
