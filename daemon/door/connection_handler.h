// serveConnection: the daemon's side of the protocol on one accepted
// connection, on that connection's own thread: the TLS handshake, HELLO,
// the first frame within one deadline (AUTH or RESULTS, at most 64 KiB),
// then either the results link (results_link.h) or an authenticated
// control link (control_link.h) until it ends. The connection keeps its
// pre-authentication slot until its first frame has been judged.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/state/daemon_state.h"
#include "daemon/state/gpu_workers.h"
#include "daemon/door/pre_auth_gate.h"
#include "runtime/tls/tls_stream.h"

namespace ot {

// Returns when the connection is done with; it closes the stream itself
// only where it must (a lost GPU, the die-after hook), otherwise the
// caller closes it. Log lines: "otd: a connection failed the TLS
// handshake"; "otd: a program declined: ..." with a BYE; "otd: a program
// connected" and, at its end, "otd: the program went away".
void serveConnection(TlsStream& stream, const GpuWorkers& gpus, const std::string& ident,
                     PreAuthSlot& slot, DaemonState& state);

// OT_PAR_DIE_AFTER's value as a tile count: "" gives -1 (never); otherwise
// every byte counts as one decimal digit, (byte - '0') mod 256, none
// refused ("0" drops the link at the first TILE).
int64_t dieAfterLimit(std::string_view value);

}  // namespace ot
