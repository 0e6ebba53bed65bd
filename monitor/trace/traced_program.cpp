#include "monitor/trace/traced_program.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace ot {

TracedProgram::Counts& TracedProgram::countsOf(uint8_t index) {
  Counts* counts = slots_[index];
  if (!counts) {
    const std::string name = workerName(program_, index);
    auto found = names_.find(name);
    if (found == names_.end()) {
      if (names_.size() >= kTraceNamesMax) letGoUnused();
      found = names_.emplace(name, Counts{}).first;  // entries stay where they are as others come
    }
    counts = &found->second;
    slots_[index] = counts;
  }
  counts->lastUse = ++uses_;
  return *counts;
}

const TracedProgram::Counts* TracedProgram::shownCounts(uint8_t index) {
  if (const Counts* counts = slots_[index]) return counts;
  const auto found = names_.find(program_.workers[index]);
  if (found == names_.end()) return nullptr;
  slots_[index] = &found->second;
  return &found->second;
}

void TracedProgram::letGoUnused() {
  const std::unordered_set<std::string_view> current(program_.workers.begin(), program_.workers.end());
  std::vector<std::pair<std::pair<bool, uint64_t>, std::string_view>> candidates;
  candidates.reserve(names_.size());
  for (const auto& [name, counts] : names_) {
    if (!current.contains(name)) candidates.push_back({{counts.out > 0, counts.lastUse}, name});
  }
  // At most 256 names are current, so there are always enough to let go.
  const size_t excess = std::min(candidates.size(), names_.size() - kTraceNamesKept);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(excess), candidates.end());
  for (size_t i = 0; i < excess; ++i) {
    const auto found = names_.find(candidates[i].second);
    names_.erase(found);
  }
  slots_.fill(nullptr);
}

void TracedProgram::clearInFlight() {
  for (auto& [name, counts] : names_) counts.out = 0;
}

void TracedProgram::apply(TraceRecordBytes record) {
  const uint8_t index = record[1];
  switch (record[0]) {
    case kTraceTileIssued: {
      Counts& counts = countsOf(index);
      counts.out = addToCountValue(counts.out, 1);
      return;
    }
    case kTraceTileDone: {
      Counts& counts = countsOf(index);
      counts.out = addToCountValue(counts.out, -1);
      counts.done = addToCountValue(counts.done, 1);
      return;
    }
    case kTraceRunStart:
      clearInFlight();
      [[fallthrough]];
    case kTraceWorkerName:
      // Names by index change: every slot is looked up again.
      applyTraceRecord(program_, record);
      slots_.fill(nullptr);
      workersChanged_ = true;
      return;
    case kTraceRunTime:
      clearInFlight();
      applyTraceRecord(program_, record);
      return;
    default:
      applyTraceRecord(program_, record);
      return;
  }
}

void TracedProgram::publishNamedCounts(MonProgram& shared, bool namesChanged) {
  if (namesChanged) {
    shared.out = {};
    shared.done = {};
  }
  for (size_t i = 0; i < shared.workers.size(); ++i) {
    const std::string& name = shared.workers[i];
    const MonWorkerShown& shown = shared.shownWorkers[i];
    if (Number* out = namesChanged ? nullptr : mapGetMutable(shared.out, name)) {
      *out = Number{shown.out};
      *mapGetMutable(shared.done, name) = Number{shown.done};
    } else {
      mapSet(shared.out, name, Number{shown.out});
      mapSet(shared.done, name, Number{shown.done});
    }
  }
}

void TracedProgram::publishTo(MonProgram& shared) {
  shared.block = program_.block;
  shared.run = program_.run;
  shared.lastRunMicros = program_.lastRunMicros;
  const size_t count = program_.workers.size();
  const bool namesChanged = workersChanged_ || shared.shownWorkers.size() != count;
  if (namesChanged) {
    shared.workers = program_.workers;
    // Each name's text is written anew by the feed.
    shared.shownWorkers.assign(count, MonWorkerShown{});
    workersChanged_ = false;
  }
  for (size_t i = 0; i < count; ++i) {
    const Counts* counts = shownCounts(static_cast<uint8_t>(i));
    shared.shownWorkers[i].out = counts ? counts->out : 0;
    shared.shownWorkers[i].done = counts ? counts->done : 0;
  }
  publishNamedCounts(shared, namesChanged);
}

}  // namespace ot
