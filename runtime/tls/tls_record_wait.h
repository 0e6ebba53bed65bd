// Waiting, on a TCP socket, until it holds the whole of the next TLS record:
// for a library whose pending count leaves the socket's bytes to its read,
// so that its read finds every byte of the record it starts and does not
// wait inside it past the caller's time-out. Callable from any thread for a
// socket no other thread reads at the time.
#pragma once

#include <cstdint>

namespace ot {

// Sleeps (poll with SO_RCVLOWAT, put back after) until the socket holds the
// next record whole, or until endsMicros (monotonic). True when it does, or
// when the socket cannot be judged so (not TCP, an end or error of the
// connection, a header no record has, a socket option that cannot be set):
// the read then learns the rest itself. False when the wait ran out first;
// nothing has been taken from the socket then.
bool waitForWholeRecord(int handle, int64_t endsMicros);

}  // namespace ot
