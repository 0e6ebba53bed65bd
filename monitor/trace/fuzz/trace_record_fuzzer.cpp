// Applies arbitrary bytes, 48 at a time, as the trace records of one
// program, then builds the feed's snapshot over it: whatever a sender
// sends, the snapshot must parse as JSON (names come out as valid UTF-8),
// list the first 32 of the workers 256 indexes can name and count the rest
// together, and keep every count at or above zero. A trace reader's own
// copy, fed the same records, must show exactly the same, and so must the
// feed written from what the reader shows after each record (its counts by
// index, its names' kept texts).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/trace/trace_record.h"
#include "monitor/trace/traced_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ot::MonitorState state;
  const std::shared_ptr<ot::MonProgram> program = ot::addProgram(state);
  ot::TracedProgram traced;
  ot::MonitorState shownState;
  const std::shared_ptr<ot::MonProgram> shown = ot::addProgram(shownState);
  ot::TracedProgram shownTraced;
  const auto withoutClock = [](const std::string& json) { return json.substr(json.find(",\"nodes\"")); };
  for (size_t at = 0; at + ot::kTraceRecordBytes <= size; at += ot::kTraceRecordBytes) {
    ot::applyTraceRecord(*program, ot::TraceRecordBytes(data + at, ot::kTraceRecordBytes));
    traced.apply(ot::TraceRecordBytes(data + at, ot::kTraceRecordBytes));
    shownTraced.apply(ot::TraceRecordBytes(data + at, ot::kTraceRecordBytes));
    {
      std::lock_guard<ot::Mutex> hold(shownState.lock);
      shownTraced.publishTo(*shown);
    }
    if (withoutClock(ot::buildFeedJson(shownState)) != withoutClock(ot::buildFeedJson(state))) std::abort();
  }
  ot::MonProgram copied;
  traced.publishTo(copied);
  // The copy holds the counts of the current workers only.
  const auto shownCounts = [&](const ot::Map<ot::Number>& map) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const std::string& name : program->workers) {
      const ot::Number* number = ot::mapGet(map, name);
      out.emplace_back(name, number ? number->integerValue() : 0);
    }
    return out;
  };
  if (copied.block != program->block || copied.workers != program->workers || copied.run != program->run ||
      copied.lastRunMicros != program->lastRunMicros || shownCounts(copied.out) != shownCounts(program->out) ||
      shownCounts(copied.done) != shownCounts(program->done) || copied.done.size() > program->workers.size()) {
    std::abort();
  }
  if (program->workers.size() > 256) std::abort();
  for (const ot::Map<ot::Number>* counts : {&program->out, &program->done}) {
    for (const auto& [name, number] : *counts) {
      if (number.integerValue() < 0) std::abort();
    }
  }
  const nlohmann::json snapshot = nlohmann::json::parse(ot::buildFeedJson(state), nullptr, false);
  if (snapshot.is_discarded()) std::abort();
  // The first kWorkersListed workers are listed, the rest counted together.
  const nlohmann::json& listed = snapshot["programs"][0];
  const size_t workers = program->workers.size();
  if (listed["workers"].size() != std::min(workers, ot::kWorkersListed)) std::abort();
  if (listed.contains("moreWorkers") != (workers > ot::kWorkersListed)) std::abort();
  if (workers > ot::kWorkersListed && listed["moreWorkers"]["count"] != workers - ot::kWorkersListed) std::abort();
  return 0;
}
