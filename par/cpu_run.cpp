#include "par/cpu_run.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "par/block_records.h"
#include "par/chunk.h"
#include "par/cpu_lanes.h"
#include "par/split_points.h"
#include "runtime/base/environment.h"
#include "runtime/base/log.h"
#include "runtime/base/thread.h"

namespace ot {
namespace {

using ChunkList = std::vector<std::shared_ptr<ParChunk>>;

// One run of a block over the lanes. Job lane 0 is the caller, job lane i is
// pool lane i - 1. There is one job per process, reused by every run under
// laneLock, so that a run allocates nothing but its clones.
class ParCpuJob final : public LaneTask {
 public:
  int64_t start = 0;
  int64_t items = 0;
  int32_t pieces = 0;
  int32_t lanes = 0;
  int32_t parity = -1;
  ChunkList chunks;  // piece m runs on chunks[m]; 0 is the block's own chunk

  struct alignas(64) Counter {
    std::atomic<int32_t> next{0};  // the next unclaimed piece of one share
  };
  std::unique_ptr<Counter[]> counters;  // one per job lane

  void runLane(ParCpuLane& lane) noexcept override { runPieces(lane.jobIndex); }

  // Drains job lane `laneIndex`'s own share, then steals from the shares
  // after it, wrapping around; each piece runs once, on its own chunk.
  void runPieces(int32_t laneIndex) {
    for (int32_t k = 0; k < lanes; ++k) {
      int32_t share = (laneIndex + k) % lanes;
      int32_t shareEnd = pieceShareEnd(pieces, share, lanes);
      std::atomic<int32_t>& next = counters[share].next;
      // A plain read first: an exhausted share costs no read-modify-write,
      // so lanes that finish together do not fight over its cache line.
      while (next.load(std::memory_order_relaxed) < shareEnd) {
        int32_t m = next.fetch_add(1, std::memory_order_relaxed);
        if (m >= shareEnd) break;
        runPiece(m);
      }
    }
  }

  void runPiece(int32_t m) {
    ParChunk& piece = *chunks[static_cast<size_t>(m)];
    piece.start = splitPoint(start, items, m, pieces, parity);
    piece.end = splitPoint(start, items, m + 1, pieces, parity);
    piece.run();
  }
};

ParCpuJob& laneJob() {
  static ParCpuJob job;
  return job;
}

// Appends count - 1 clones of the chunk; false when the block cannot be
// cloned.
bool appendClones(const ParChunk& chunk, int32_t count, ChunkList& list) {
  for (int32_t i = 1; i < count; ++i) {
    std::shared_ptr<ParChunk> copy = chunk.clone();
    if (!copy) return false;
    list.push_back(std::move(copy));
  }
  return true;
}

void runRange(ParChunk& chunk, int64_t lo, int64_t hi) {
  chunk.start = lo;
  chunk.end = hi;
  chunk.run();
}

bool reportWanted() { return !environmentVariable("OT_PAR_REPORT").empty(); }

// The lanes-free path: count - 1 fresh threads and the caller, one part each.
void runOnFreshThreads(ParChunk& chunk, int64_t lo, int64_t hi, int32_t count) {
  ChunkList clones;
  clones.reserve(static_cast<size_t>(count));
  clones.push_back(nullptr);  // part 0 is the block's own chunk
  if (!appendClones(chunk, count, clones)) {
    runRange(chunk, lo, hi);
    return;
  }
  int64_t items = hi - lo;
  int parity = pairsParity(chunk.sourceText());
  std::vector<Thread> threads;
  threads.reserve(static_cast<size_t>(count));
  for (int32_t i = 1; i < count; ++i) {
    ParChunk* part = clones[static_cast<size_t>(i)].get();
    part->start = splitPoint(lo, items, i, count, parity);
    part->end = splitPoint(lo, items, i + 1, count, parity);
    std::optional<Thread> thread = startThread([part] { part->run(); });
    if (thread) {
      threads.push_back(std::move(*thread));
    } else {
      part->run();  // a thread that cannot start: its part runs here
    }
  }
  runRange(chunk, lo, splitPoint(lo, items, 1, count, parity));
  for (Thread& thread : threads) threadJoin(thread);
  for (int32_t i = 1; i < count; ++i) chunk.merge(*clones[static_cast<size_t>(i)]);
}

}  // namespace

bool cpuHeaderIsCoarse(SourceView text) {
  constexpr std::string_view kHeader = "// otrun ";
  if (!text.starts_with(kHeader)) return false;
  bool sized = false;
  for (size_t i = 0; i + 5 <= text.size(); ++i) {
    if (text[i] == '\n') break;
    std::string_view five = text.substr(i, 5);
    if (five == " size") sized = true;
    if (five == " loop") {
      if (i + 5 == text.size() || text[i + 5] == ' ' || text[i + 5] == '\n') return false;
    }
  }
  return sized;
}

int32_t pieceCount(int32_t count, int64_t items, bool coarse) {
  int64_t cap = int64_t{count} * (coarse ? 1 : 8);
  int64_t bySize = items / (coarse ? 256 : 16);
  int64_t pieces = cap < bySize ? cap : bySize;
  return static_cast<int32_t>(pieces > count ? pieces : count);
}

bool runOnLanes(ParChunk& chunk, int64_t lo, int64_t hi, int32_t want) {
  int64_t items = hi - lo;
  if (items <= 0) return true;  // nothing to run
  if (busyLanes() != 0) return false;
  std::unique_lock<std::mutex> held(laneLock(), std::try_to_lock);
  if (!held.owns_lock()) return false;

  const std::vector<ParCpuLane*>& pool = lanePool();
  uint32_t count = static_cast<uint32_t>(want);
  if (count > pool.size() + 1) count = static_cast<uint32_t>(pool.size() + 1);
  if (count > static_cast<uint64_t>(items)) count = static_cast<uint32_t>(items);
  if (count < 2) return false;
  int32_t lanes = static_cast<int32_t>(count);

  SourceView source = chunk.sourceText();
  ParCpuJob& job = laneJob();
  job.start = lo;
  job.items = items;
  job.pieces = pieceCount(lanes, items, cpuHeaderIsCoarse(source));
  job.lanes = lanes;
  job.parity = pairsParity(source);
  if (!claimLanes(lanes - 1)) return false;
  job.chunks.clear();
  job.chunks.push_back(nullptr);  // piece 0 runs on the block's own chunk
  if (!appendClones(chunk, job.pieces, job.chunks)) {
    job.chunks.clear();
    releaseLanes(lanes - 1);
    return false;
  }
  if (!job.counters) job.counters = std::make_unique<ParCpuJob::Counter[]>(pool.size() + 1);
  job.counters[0].next.store(1, std::memory_order_relaxed);
  for (int32_t i = 1; i < lanes; ++i) {
    job.counters[i].next.store(static_cast<int32_t>(int64_t{job.pieces} * i / lanes),
                               std::memory_order_relaxed);
  }
  if (reportWanted()) {
    char line[96];
    std::snprintf(line, sizeof line, "par: %lld items in %d pieces over %d lanes",
                  static_cast<long long>(items), job.pieces, lanes);
    logInfo(line);
  }

  for (int32_t i = 1; i < lanes; ++i) giveLaneWork(*pool[i - 1], job, i, 0, 0);
  runRange(chunk, lo, splitPoint(lo, items, 1, job.pieces, job.parity));
  job.runPieces(0);
  // Every piece is claimed by now: a lane that has not started has nothing
  // left to do, so it is taken back rather than waited for.
  for (int32_t i = 1; i < lanes; ++i) {
    if (!revokeLaneWork(*pool[i - 1])) waitLaneFinished(*pool[i - 1]);
  }
  releaseLanes(lanes - 1);

  // Merge after the lock is gone; the job's list is swapped into this
  // thread's spare so the next run finds capacity on either side.
  thread_local ChunkList merging;
  merging.swap(job.chunks);
  held.unlock();
  for (size_t m = 1; m < merging.size(); ++m) chunk.merge(*merging[m]);
  merging.clear();
  return true;
}

void runOnCpu(ParChunk& chunk, int64_t lo, int64_t hi) {
  int64_t items = hi - lo;
  int64_t count = blockRunsSerially(chunk) ? 1 : laneCount();
  if (count > items) count = items;
  if (count < 2) {
    runRange(chunk, lo, hi);
    return;
  }
  if (runOnLanes(chunk, lo, hi, static_cast<int32_t>(count))) return;
  runOnFreshThreads(chunk, lo, hi, static_cast<int32_t>(count));
}

}  // namespace ot
