// Test blocks that show how a run cut and merged them: every item counted in
// a shared table, every range recorded, merges that append (and so do not
// commute). Used by the lane-run and CPU-worker tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "par/chunk.h"

namespace ot {

using Range = std::pair<int64_t, int64_t>;

// Counts every item it runs in a shared table and records the ranges it ran;
// merging appends the other's ranges, which does not commute, so the merged
// list shows the order of the merges.
class TracingChunk : public ParBodyChunkOf<TracingChunk> {
 public:
  TracingChunk(std::vector<std::atomic<int>>* hits, int64_t base, SourceView source)
      : ParBodyChunkOf({}, "tracing"), hits(hits), base(base), source(source) {}

  void body(uint8_t*, int64_t lo, int64_t hi) override {
    while (gate != nullptr && !gate->load()) std::this_thread::yield();
    for (int64_t i = lo; i < hi; ++i) (*hits)[static_cast<size_t>(i - base)].fetch_add(1);
    ranges.emplace_back(lo, hi);
  }
  void resetArgs(uint8_t*) override { ranges.clear(); }
  void merge(ParChunk& other) override {
    auto& from = static_cast<TracingChunk&>(other);
    ranges.insert(ranges.end(), from.ranges.begin(), from.ranges.end());
  }
  SourceView sourceText() const override { return source; }

  std::vector<std::atomic<int>>* hits;
  int64_t base;
  SourceView source;
  std::vector<Range> ranges;
  // When set, bodies wait until it reads true: lanes stay busy meanwhile.
  const std::atomic<bool>* gate = nullptr;
};

// The same, but its class did not derive through ParBodyChunkOf: no clone.
class UnclonableChunk final : public TracingChunk {
 public:
  using TracingChunk::TracingChunk;
};

}  // namespace ot
