// serveResultsLink: the daemon's side of a program's results link, from its
// RESULTS token to the link's end. Runs on that connection's thread. It
// takes a session's lock only inside the session operations and sends
// outside it, so the control link never waits for a send. It never reads
// the link again: nothing the program sends after RESULTS is looked at.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/tls/tls_stream.h"

namespace ot {

struct DaemonState;

// Binds the link to the open session with that token, if no results link
// took it before, and answers OK; then sends every body the control link
// queues, oldest first, each as one DONE frame, until the session is
// finished and emptied, a send fails or the stream is closed. A body is
// handed back to the session (keepSpentBody) only once its frame was sent
// whole. Otherwise it
// answers BYE "no such session". Returns when the link is done with; the
// caller closes the stream.
void serveResultsLink(DaemonState& state, TlsStream& stream, std::span<const uint8_t> token);

}  // namespace ot
