#include "monitor/trace/trace_listener.h"

#include <array>
#include <cstring>
#include <vector>

#include "monitor/net/deadline.h"
#include "monitor/net/paced_accept.h"
#include "monitor/net/socket_stream.h"
#include "monitor/trace/trace_record.h"
#include "monitor/trace/traced_program.h"

namespace ot {
namespace {

// A listener that can be stopped looks at its token this often.
constexpr int32_t kStopLookMs = 100;

// Records are taken in as they come, as many as one receive brings, and
// applied together, then shown with one hold of the monitor lock: one
// system call and one lock hold for a burst instead of one per 48 bytes.
// Records are applied whole, so the feed never sees half of one.
constexpr size_t kReadAheadBytes = 64 * 1024;

// The program stays listed, no longer live, while it is among the latest
// that ended; its socket is closed. Nothing changes an ended program again:
// the feed writes its text once and reuses it in every later snapshot.
void endTraceConnection(MonitorState& state, Socket& socket, MonProgram& program) {
  {
    std::lock_guard<Mutex> hold(state.lock);
    endProgramLocked(state, program);
  }
  closeSocket(socket);
}

}  // namespace

void readTraceStream(MonitorState& state, Socket& socket, MonProgram& program, const TraceLimits& limits) {
  std::array<uint8_t, kTraceHeaderBytes> header;
  if (socketReadExactWithin(socket, header.data(), kTraceHeaderBytes, limits.headerWaitMs) &&
      isTraceHeader(header)) {
    TracedProgram traced;
    std::vector<uint8_t> buffer(kReadAheadBytes);
    size_t held = 0;  // bytes of a record not yet whole
    // Only a whole record moves it: bytes alone keep nothing open.
    Deadline nextRecord(limits.recordWaitMs);
    for (;;) {
      const int32_t leftMs = nextRecord.remainingMs();
      if (leftMs == 0 || !waitReadable(socket, leftMs)) break;
      const int32_t got = socketReceiveSome(socket, buffer.data() + held,
                                            static_cast<int32_t>(buffer.size() - held));
      if (got < 0) break;
      held += static_cast<size_t>(got);
      const size_t whole = held - held % kTraceRecordBytes;
      if (whole > 0) {
        for (size_t at = 0; at < whole; at += kTraceRecordBytes) {
          traced.apply(TraceRecordBytes(buffer.data() + at, kTraceRecordBytes));
        }
        {
          std::lock_guard<Mutex> hold(state.lock);
          traced.publishTo(program);
        }
        nextRecord = Deadline(limits.recordWaitMs);
      }
      std::memmove(buffer.data(), buffer.data() + whole, held - whole);
      held -= whole;
    }
  }
  endTraceConnection(state, socket, program);
}

void runTraceListener(std::shared_ptr<MonitorState> state, std::shared_ptr<MonTraceListener> listener,
                      std::stop_token stop) {
  const int32_t waitMs = stop.stop_possible() ? kStopLookMs : -1;
  while (!stop.stop_requested()) {
    if (!listener->liveCount->enter(listener->limits.liveMax, stop)) return;
    SocketRef accepted;
    while (!accepted && !stop.stop_requested()) accepted = acceptPaced(*listener->socket, waitMs);
    if (!accepted) {
      listener->liveCount->leave();
      return;
    }
    std::shared_ptr<MonProgram> program = addProgram(*state);
    std::shared_ptr<SlotCount> liveCount = listener->liveCount;
    const TraceLimits limits = listener->limits;
    std::optional<Thread> reader = startThread([state, accepted, program, liveCount, limits] {
      readTraceStream(*state, *accepted, *program, limits);
      liveCount->leave();
    });
    if (reader) {
      threadDetach(*reader);
    } else {
      endTraceConnection(*state, *accepted, *program);
      liveCount->leave();
    }
  }
}

}  // namespace ot
