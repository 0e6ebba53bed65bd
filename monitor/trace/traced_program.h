// A trace reader's own copy of its program: records change the copy without
// the monitor lock, and the reader copies what the feed shows into the
// shared entry under the lock once per burst of records. So readers on many
// connections apply their records side by side, and each holds the lock
// only for one short copy. The copy keeps, for each worker index, where
// that worker's counts are stored, so the tile records that make up most of
// a stream cost no name look-up. One reader thread owns a TracedProgram.
//
// A sender may name workers afresh without end, so the counts are kept for
// at most kTraceNamesMax names (each at most kTraceTextMax bytes): about
// 150 KB a connection. Past it, names are let go down to kTraceNamesKept:
// never one of the current workers (the only ones the feed shows, so what
// it shows does not change), first those with no tile in flight, and of
// those the ones unused longest. A let-go name that comes back counts from
// 0 again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "monitor/state/monitor_state.h"
#include "monitor/trace/trace_record.h"

namespace ot {

inline constexpr size_t kTraceNamesMax = 1024;
inline constexpr size_t kTraceNamesKept = 768;

class TracedProgram {
 public:
  // The record applied as applyTraceRecord applies it, within the bound on
  // names.
  void apply(TraceRecordBytes record);

  // Copies what the feed shows into the shared entry: block, workers, run,
  // lastRunMicros, and the current workers' counts, both by index in
  // shownWorkers and by name in out and done (which hold only those
  // names); the caller holds the monitor lock. The workers' names are
  // copied when they changed since the last copy, so a reader copies into
  // one entry, its own, every time.
  void publishTo(MonProgram& shared);

  // The names whose counts are kept.
  size_t namesHeld() const { return names_.size(); }

 private:
  struct Counts {
    int64_t out = 0;
    int64_t done = 0;
    uint64_t lastUse = 0;  // by uses_
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Slots = std::array<Counts*, 256>;  // by worker index; null when not looked up yet

  // The counts of the worker with this index, made (at 0) when the name has
  // none yet; marked used.
  Counts& countsOf(uint8_t index);
  // The counts of the named worker with this index, null when the name has
  // none.
  const Counts* shownCounts(uint8_t index);
  void letGoUnused();
  void clearInFlight();
  // Copies the current workers' counts by name into out and done, rebuilt
  // when the names changed.
  void publishNamedCounts(MonProgram& shared, bool namesChanged);

  MonProgram program_;  // block, workers, run, lastRunMicros; out and done unused
  std::unordered_map<std::string, Counts, NameHash, std::equal_to<>> names_;
  Slots slots_{};
  uint64_t uses_ = 0;
  bool workersChanged_ = true;  // since the last publishTo
};

}  // namespace ot
