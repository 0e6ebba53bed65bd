// Blocking byte I/O straight on a plain TCP Socket, with no buffering of its
// own: the page server, the WebSocket transport and the trace reader talk to
// their peers through it. No lock: the thread that owns a socket drives it.
// Operations that see the peer close, or a receive or send error, close the
// socket; a time-out leaves it open.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/net/socket.h"

namespace ot {

// Reads exactly n bytes. The time-out (negative: no limit) bounds each wait
// for readiness, not the whole read. False on a time-out (socket open) or
// when the peer closes or fails first (socket closed); n = 0 is true at once.
bool socketReadExact(Socket& socket, void* destination, uint32_t n, int32_t timeoutMs);

// Reads exactly n bytes within the deadline (ms) for the whole read, however
// the peer cuts them, so bytes that trickle in cannot stretch it. False when
// the deadline passes first (socket open) or when the peer closes or fails
// first (socket closed); n = 0 is true at once.
bool socketReadExactWithin(Socket& socket, void* destination, uint32_t n, int32_t deadlineMs);

// Hands all n bytes to the system (MSG_NOSIGNAL; no send time-out). False on
// a closed socket, even for n = 0; a send that fails closes the socket.
bool socketSendAll(Socket& socket, const void* bytes, uint32_t n);

// What the system takes of the n bytes now, without waiting: the count (0
// when the socket's buffer is full), or -1 when the socket is closed or the
// send failed and closed it. For senders that bound their own waits.
int64_t socketSendSome(Socket& socket, const void* bytes, uint32_t n);

// Hands all n bytes to the system within the deadline (ms), waiting for
// room as it goes; false on a closed socket, a failed send (the socket is
// closed then) or when the deadline passed first (the socket stays open).
bool socketSendAllWithin(Socket& socket, const void* bytes, uint32_t n, int32_t deadlineMs);

// socketSendAll of the text's bytes; false for no text, touching nothing.
bool socketSendText(Socket& socket, std::optional<std::string_view> text);

// What is ready now, at most n bytes: the count, 0 when nothing is ready or
// n is 0, -1 when the socket is closed or the receive just closed it (the
// peer's end of the stream, or an error).
int32_t socketReceiveSome(Socket& socket, void* destination, int32_t n);

// socketReceiveSome into a new buffer: the bytes read (possibly none), or
// none when the socket is closed.
std::optional<std::vector<uint8_t>> socketReceiveData(Socket& socket, uint32_t n);

// Caps what the system holds of the socket's unsent bytes at about twice
// the bytes (the system doubles the figure), so bytes handed to it go out
// soon after, not seconds later behind megabytes of its own.
void capSendBuffer(const Socket& socket, int32_t bytes);

}  // namespace ot
