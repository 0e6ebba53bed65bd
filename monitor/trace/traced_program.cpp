#include "monitor/trace/traced_program.h"

namespace ot {

Number& TracedProgram::countOf(Map<Number>& counts, Slots& slots, uint8_t index) {
  if (Number* stored = slots[index]) return *stored;
  const std::string name = workerName(program_, index);
  Number* stored = mapGetMutable(counts, name);
  if (!stored) {
    // A new entry may move the others: every slot of this map is looked up again.
    mapSet(counts, name, Number{int64_t{0}});
    slots.fill(nullptr);
    stored = mapGetMutable(counts, name);
  }
  slots[index] = stored;
  return *stored;
}

int64_t TracedProgram::shownCount(Map<Number>& counts, Slots& slots, uint8_t index) {
  Number* stored = slots[index];
  if (!stored) {
    stored = mapGetMutable(counts, program_.workers[index]);
    slots[index] = stored;
  }
  return stored ? stored->integerValue() : 0;
}

void TracedProgram::apply(TraceRecordBytes record) {
  const uint8_t index = record[1];
  switch (record[0]) {
    case kTraceTileIssued:
      addToStoredCount(countOf(program_.out, outSlots_, index), 1);
      return;
    case kTraceTileDone:
      addToStoredCount(countOf(program_.out, outSlots_, index), -1);
      addToStoredCount(countOf(program_.done, doneSlots_, index), 1);
      return;
    case kTraceRunStart:
    case kTraceWorkerName:
      // Names by index change: every slot is looked up again.
      applyTraceRecord(program_, record);
      outSlots_.fill(nullptr);
      doneSlots_.fill(nullptr);
      workersChanged_ = true;
      return;
    case kTraceRunTime:
      applyTraceRecord(program_, record);
      outSlots_.fill(nullptr);
      return;
    default:
      applyTraceRecord(program_, record);
      return;
  }
}

void TracedProgram::publishTo(MonProgram& shared) {
  shared.block = program_.block;
  shared.out = program_.out;
  shared.done = program_.done;
  shared.run = program_.run;
  shared.lastRunMicros = program_.lastRunMicros;
  const size_t count = program_.workers.size();
  if (workersChanged_ || shared.shownWorkers.size() != count) {
    shared.workers = program_.workers;
    // Each name's text is written anew by the feed.
    shared.shownWorkers.assign(count, MonWorkerShown{});
    workersChanged_ = false;
  }
  for (size_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint8_t>(i);
    shared.shownWorkers[i].out = shownCount(program_.out, outSlots_, index);
    shared.shownWorkers[i].done = shownCount(program_.done, doneSlots_, index);
  }
}

}  // namespace ot
