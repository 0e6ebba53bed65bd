// A trace reader's own copy of its program: records change the copy without
// the monitor lock, and the reader copies the result into the shared entry
// under the lock once per burst of records. So readers on many connections
// apply their records side by side, and each holds the lock only for one
// short copy. The copy keeps, for each worker index, where that worker's
// counts are stored, so the tile records that make up most of a stream cost
// no name look-up. One reader thread owns a TracedProgram.
#pragma once

#include <array>
#include <cstdint>

#include "monitor/state/monitor_state.h"
#include "monitor/trace/trace_record.h"

namespace ot {

class TracedProgram {
 public:
  // The record applied as applyTraceRecord applies it.
  void apply(TraceRecordBytes record);

  // Copies what records change (block, workers, out, done, run,
  // lastRunMicros) into the shared entry, with each worker's counts by index
  // in shownWorkers; the caller holds the monitor lock. The workers' names
  // are copied when they changed since the last copy, so a reader copies
  // into one entry, its own, every time.
  void publishTo(MonProgram& shared);

  const MonProgram& program() const { return program_; }

 private:
  using Slots = std::array<Number*, 256>;  // by worker index; null when not looked up yet

  // The stored count of the worker with this index, made (at 0) when the
  // name has none yet.
  Number& countOf(Map<Number>& counts, Slots& slots, uint8_t index);

  // The stored count of the named worker with this index as an integer, 0
  // when the name has none.
  int64_t shownCount(Map<Number>& counts, Slots& slots, uint8_t index);

  MonProgram program_;
  Slots outSlots_{};
  Slots doneSlots_{};
  bool workersChanged_ = true;  // since the last publishTo
};

}  // namespace ot
