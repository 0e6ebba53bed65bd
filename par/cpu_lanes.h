// The process-wide pool of CPU lanes: threads started once, never stopped,
// that sleep until a giver hands them a task. Givers are runOnLanes and the
// CPU worker, on any thread; a giver owns the lanes it claimed with
// claimLanes (one atomic step per lane, so no lane ever has two givers) until
// it hands them back with releaseLanes. laneLock is the lane runs' own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

// Upper bound on OT_PAR_THREADS: every lane is a real thread.
inline constexpr int32_t kMaxLanes = 1024;

struct ParCpuLane;

// Work a lane runs once per wake. Bodies must not throw: an exception on a
// lane thread ends the process.
class LaneTask {
 public:
  virtual void runLane(ParCpuLane& lane) noexcept = 0;

 protected:
  ~LaneTask() = default;
};

// Where a lane's latest hand-over stands. The lane starts a task only by
// moving it from given to running, so a giver may take back a task that has
// not started yet (revokeLaneWork) instead of waiting for a lane that the
// system has not scheduled.
enum LaneState : uint32_t { kLaneDone = 0, kLaneGiven = 1, kLaneRunning = 2 };

// One thread of the pool. The giver writes the work fields and then wakes the
// lane; the lane writes only `state`, `sleeping` and its own count of wakes.
// Hot fields sit on separate cache lines.
struct alignas(64) ParCpuLane {
  int32_t cpu = -1;              // lanes are never bound to a CPU
  bool pinFailed = false;        // always false
  bool stop = false;             // nothing sets it
  std::atomic<bool> busy{false};  // claimed by a giver until it collects
  LaneTask* task = nullptr;      // what the lane runs on its next wake
  int32_t jobIndex = 0;          // the lane's index within its task
  int64_t lo = 0;                // item range, for tasks that give one
  int64_t hi = 0;

  alignas(64) std::atomic<uint32_t> wake{0};  // bumped once per hand-over
  std::atomic<bool> sleeping{false};           // the lane may be blocked on `wake`
  alignas(64) std::atomic<uint32_t> state{kLaneDone};  // a LaneState

  std::binary_semaphore ready{0};  // signalled once when the thread runs
  uint32_t wakesSeen = 0;          // the lane thread's own count of wakes

  std::string describe() const;
};

// Lanes for a run: OT_PAR_THREADS when it is only digits and above 0 (at
// most kMaxLanes), else the processors this process may run on. Read anew
// on every call.
int32_t laneCount();
// The rule behind laneCount, for a given variable value and processor count.
int32_t laneCountFrom(std::string_view threads, int32_t processors);
// Processors in this process's CPU affinity, at least 1.
int32_t processorCount();

// The pool, made with laneCount() lanes on the first call (also under
// concurrent first calls); returns once every lane thread runs. A lane whose
// thread cannot start is left out.
const std::vector<ParCpuLane*>& lanePool();

// Held by one runOnLanes for its whole run; only ever tried.
std::mutex& laneLock();

// Pool lanes currently claimed by givers.
int32_t busyLanes();

// Claims pool lanes 0 .. count - 1 for one giver, or none of them (false)
// when any is already claimed.
bool claimLanes(int32_t count);
// Hands back lanes 0 .. count - 1, which must have finished.
void releaseLanes(int32_t count);

// Hands a claimed lane its task and wakes it.
void giveLaneWork(ParCpuLane& lane, LaneTask& task, int32_t jobIndex, int64_t lo, int64_t hi);
inline bool laneFinished(const ParCpuLane& lane) {
  return lane.state.load(std::memory_order_acquire) == kLaneDone;
}
// Spins, then yields, until the lane has finished its task.
void waitLaneFinished(const ParCpuLane& lane);
// Takes back a task the lane has not started; false once it has (then wait
// for it). For tasks whose work others can do, such as claimed pieces.
bool revokeLaneWork(ParCpuLane& lane);

}  // namespace ot
