// The trace listener: accepts programs' trace connections on the trace port
// forever, each becoming a live MonProgram that a reader thread of its own
// keeps up to date from the records, until the connection ends. The
// listener runs on its own thread; readers touch only their own connection
// and program, applying records to a copy of their own (traced_program.h)
// and holding the monitor lock only to copy the result into the program.
// The count of connections being read has its own small lock, shared by
// the listener and the readers.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "monitor/net/slot_count.h"
#include "monitor/state/monitor_state.h"
#include "runtime/net/socket.h"

namespace ot {

struct TraceLimits {
  // The whole 16-byte header must come within this of the accept.
  int32_t headerWaitMs = 10000;
  // After the header, each whole record must come within this of the header
  // or of the record before; a connection that brings none in time is
  // closed (its program is no longer live), however many bytes of one it
  // trickles, so such connections cannot hold the places of programs that
  // trace.
  int32_t recordWaitMs = 10000;
  // Connections read at once. Past it the listener stops accepting until one
  // ends, so further programs wait in the backlog instead of each costing a
  // thread and a descriptor.
  int32_t liveMax = 64;
};

struct MonTraceListener {
  SocketRef socket;  // the listening trace port
  TraceLimits limits;
  std::shared_ptr<SlotCount> liveCount = std::make_shared<SlotCount>();  // connections being read
};

// Accepts until a stop is asked (the default token never asks): each
// connection gets the next program id and a detached reader thread.
void runTraceListener(std::shared_ptr<MonitorState> state, std::shared_ptr<MonTraceListener> listener,
                      std::stop_token stop = {});

// One connection's life: the header within its wait, then records until the
// stream ends or a whole record does not come within its wait; then the program is no
// longer live and the socket is closed. Runs on the connection's reader
// thread.
void readTraceStream(MonitorState& state, Socket& socket, MonProgram& program, const TraceLimits& limits);

}  // namespace ot
