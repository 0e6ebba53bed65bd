// Wake latency of the event queue beside a bare eventfd and a bare pipe, all
// measured in the same run. Each iteration is a round trip between two
// threads: this thread wakes the echo thread's waiter, the echo thread wakes
// this thread's waiter back. "wake" is half the round trip: one wake from
// the waking call to the woken thread's return from its wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "runtime/base/clock.h"
#include "runtime/net/event_queue.h"

namespace ot {
namespace {

// One direction of a round trip: a way to wake a thread and a way to wait.
struct Channel {
  std::function<void()> wake;
  std::function<void()> wait;
};

// Runs round trips through `there` (to the echo thread) and `back`.
void roundTrips(benchmark::State& state, Channel there, Channel back) {
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      there.wait();
      if (stop.load(std::memory_order_acquire)) return;
      back.wake();
    }
  });
  const int64_t start = monotonicMicros();
  for (auto _ : state) {
    there.wake();
    back.wait();
  }
  const double micros = double(monotonicMicros() - start);
  stop.store(true, std::memory_order_release);
  there.wake();
  echo.join();
  state.counters["wake_us"] =
      benchmark::Counter(micros / 2, benchmark::Counter::kAvgIterations);
}

Channel queueChannel(EventQueue& queue) {
  return {[&queue] { wakeEventQueue(queue); }, [&queue] { waitEvents(queue, -1); }};
}

void BM_EventQueueWake(benchmark::State& state) {
  EventQueueRef there = makeEventQueue();
  EventQueueRef back = makeEventQueue();
  if (!there || !back) {
    state.SkipWithError("no event queue");
    return;
  }
  roundTrips(state, queueChannel(*there), queueChannel(*back));
  closeEventQueue(*there);
  closeEventQueue(*back);
}

// A bare descriptor wake: write to one end, poll and read the other.
Channel descriptorChannel(int readEnd, int writeEnd) {
  return {[writeEnd] {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t sent = write(writeEnd, &one, sizeof one);
          },
          [readEnd] {
            pollfd entry{readEnd, POLLIN, 0};
            poll(&entry, 1, -1);
            uint64_t value;
            [[maybe_unused]] ssize_t got = read(readEnd, &value, sizeof value);
          }};
}

void BM_BareEventfdWake(benchmark::State& state) {
  const int there = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int back = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  roundTrips(state, descriptorChannel(there, there), descriptorChannel(back, back));
  close(there);
  close(back);
}

void BM_BarePipeWake(benchmark::State& state) {
  int there[2], back[2];
  if (pipe2(there, O_NONBLOCK | O_CLOEXEC) != 0 || pipe2(back, O_NONBLOCK | O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  roundTrips(state, descriptorChannel(there[0], there[1]), descriptorChannel(back[0], back[1]));
  for (int end : {there[0], there[1], back[0], back[1]}) close(end);
}

BENCHMARK(BM_EventQueueWake)->UseRealTime();
BENCHMARK(BM_BareEventfdWake)->UseRealTime();
BENCHMARK(BM_BarePipeWake)->UseRealTime();

}  // namespace
}  // namespace ot

BENCHMARK_MAIN();
