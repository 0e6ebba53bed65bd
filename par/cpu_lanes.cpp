#include "par/cpu_lanes.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "runtime/base/clock.h"
#include "runtime/base/environment.h"
#include "runtime/base/thread.h"

namespace ot {
namespace {

// A lane that finished keeps polling this long before it sleeps, so that
// back-to-back runs (the common case in a program's loop) hand work over
// without a futex wake; a lane that sleeps costs one wake-up on the next run.
constexpr int64_t kLaneSpinMicros = 100;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

std::atomic<int32_t> busyLaneCount{0};

// Polls for the next hand-over, yielding now and then so that a lane never
// keeps a busier thread off a core, and sleeps once kLaneSpinMicros passed.
void waitForWake(ParCpuLane& lane) {
  uint32_t seen = lane.wakesSeen;
  int64_t deadline = 0;
  for (uint32_t spin = 0; lane.wake.load(std::memory_order_acquire) == seen; ++spin) {
    if ((spin & 63) != 63) {
      cpuRelax();
      continue;
    }
    std::this_thread::yield();
    int64_t now = monotonicMicros();
    if (deadline == 0) {
      deadline = now + kLaneSpinMicros;
    } else if (now >= deadline) {
      // The giver wakes a sleeping lane only: either it sees `sleeping` or
      // this load sees its hand-over (both sides are sequentially
      // consistent), so no hand-over is missed.
      lane.sleeping.store(true, std::memory_order_seq_cst);
      if (lane.wake.load(std::memory_order_seq_cst) == seen) {
        lane.wake.wait(seen, std::memory_order_acquire);
      }
      lane.sleeping.store(false, std::memory_order_relaxed);
    }
  }
  lane.wakesSeen = seen + 1;
}

void laneMain(ParCpuLane* lane, int32_t number) {
  char name[16];
  std::snprintf(name, sizeof name, "par-lane-%d", static_cast<int>(number));
  pthread_setname_np(pthread_self(), name);
  lane->ready.release();
  for (;;) {
    waitForWake(*lane);
    if (lane->stop) return;
    // A wake may find its task revoked, or already run on an earlier wake.
    uint32_t given = kLaneGiven;
    if (!lane->state.compare_exchange_strong(given, kLaneRunning, std::memory_order_acquire)) {
      continue;
    }
    lane->task->runLane(*lane);
    lane->state.store(kLaneDone, std::memory_order_release);
  }
}

bool startLane(ParCpuLane& lane, int32_t number) {
  std::optional<Thread> thread = startThread([&lane, number] { laneMain(&lane, number); });
  if (!thread) return false;
  threadDetach(*thread);  // lanes live until the process ends
  return true;
}

std::vector<ParCpuLane*> makePool() {
  std::vector<ParCpuLane*> pool;
  int32_t count = laneCount();
  pool.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    auto lane = std::make_unique<ParCpuLane>();
    if (startLane(*lane, i)) pool.push_back(lane.release());  // never freed
  }
  for (ParCpuLane* lane : pool) lane->ready.acquire();
  return pool;
}

}  // namespace

std::string ParCpuLane::describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "<ParCpuLane>(%d, %d, %d, %d, %lld, %lld, %d)", cpu,
                pinFailed ? 1 : 0, busy.load() ? 1 : 0, stop ? 1 : 0, static_cast<long long>(lo),
                static_cast<long long>(hi), jobIndex);
  return text;
}

int32_t laneCountFrom(std::string_view threads, int32_t processors) {
  int64_t value = 0;
  for (char c : threads) {
    if (c < '0' || c > '9') {
      value = 0;
      break;
    }
    value = value * 10 + (c - '0');
    if (value > kMaxLanes) value = kMaxLanes;  // stays capped whatever follows
  }
  if (value > 0) return static_cast<int32_t>(value);
  return processors > 0 ? processors : 1;
}

int32_t processorCount() {
  constexpr int kMaxCpus = 8192;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  int count = 0;
  if (set != nullptr) {
    size_t size = CPU_ALLOC_SIZE(kMaxCpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) count = CPU_COUNT_S(size, set);
    CPU_FREE(set);
  }
  if (count <= 0) count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return count > 0 ? count : 1;
}

int32_t laneCount() {
  return laneCountFrom(environmentVariable("OT_PAR_THREADS"), processorCount());
}

const std::vector<ParCpuLane*>& lanePool() {
  static const std::vector<ParCpuLane*> pool = makePool();
  return pool;
}

std::mutex& laneLock() {
  static std::mutex lock;
  return lock;
}

int32_t busyLanes() { return busyLaneCount.load(std::memory_order_acquire); }

bool claimLanes(int32_t count) {
  const std::vector<ParCpuLane*>& pool = lanePool();
  if (count < 0 || static_cast<size_t>(count) > pool.size()) return false;
  for (int32_t i = 0; i < count; ++i) {
    bool idle = false;
    if (!pool[i]->busy.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
      while (i-- > 0) pool[i]->busy.store(false, std::memory_order_release);
      return false;
    }
  }
  busyLaneCount.fetch_add(count, std::memory_order_acq_rel);
  return true;
}

void releaseLanes(int32_t count) {
  const std::vector<ParCpuLane*>& pool = lanePool();
  busyLaneCount.fetch_sub(count, std::memory_order_acq_rel);
  for (int32_t i = 0; i < count; ++i) {
    pool[i]->task = nullptr;
    pool[i]->busy.store(false, std::memory_order_release);
  }
}

void giveLaneWork(ParCpuLane& lane, LaneTask& task, int32_t jobIndex, int64_t lo, int64_t hi) {
  lane.task = &task;
  lane.jobIndex = jobIndex;
  lane.lo = lo;
  lane.hi = hi;
  lane.state.store(kLaneGiven, std::memory_order_release);
  lane.wake.fetch_add(1, std::memory_order_seq_cst);
  if (lane.sleeping.load(std::memory_order_seq_cst)) lane.wake.notify_one();  // a polling lane needs no system call
}

bool revokeLaneWork(ParCpuLane& lane) {
  uint32_t given = kLaneGiven;
  return lane.state.compare_exchange_strong(given, kLaneDone, std::memory_order_acq_rel);
}

void waitLaneFinished(const ParCpuLane& lane) {
  for (uint32_t spin = 0; !laneFinished(lane); ++spin) {
    if (spin < 256) {
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace ot
