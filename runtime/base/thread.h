// Threads and the lock primitives the runtime names: Mutex (with try-lock),
// Condition (wait without time-out, wake one, wake all), AtomicInt, Thread.
// A started thread holds a strong reference to its context until its code
// returns, so the caller may let go of the context at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace ot {

using Mutex = std::mutex;                  // lock, unlock, try_lock
using Condition = std::condition_variable;  // wait, notify_one, notify_all
using AtomicInt = std::atomic<int32_t>;

// A started thread. Owned by one thread at a time. A Thread that goes
// without threadJoin or threadDetach is detached: its thread runs on.
class Thread {
 public:
  explicit Thread(std::thread thread) : thread_(std::move(thread)) {}
  Thread(Thread&&) = default;
  Thread& operator=(Thread&& other);
  ~Thread();

  friend void threadDetach(Thread& thread);
  friend void threadJoin(Thread& thread);

 private:
  std::thread thread_;
};

// Starts a thread that runs body; none when the system starts no thread
// (body does not run then).
std::optional<Thread> startThread(std::function<void()> body);

// Starts a thread that runs code(context), holding context until code
// returns; none when no thread starts.
template <class Code, class Context>
std::optional<Thread> startThread(Code code, std::shared_ptr<Context> context) {
  return startThread(std::function<void()>(
      [code = std::move(code), context = std::move(context)]() mutable { code(context); }));
}

// Lets the thread run on to its end without waiting for it.
void threadDetach(Thread& thread);

// Waits until the thread has ended. Nothing for a detached or joined one.
void threadJoin(Thread& thread);

// Suspends the calling thread; nothing for 0 or less.
void sleepMilliseconds(int64_t milliseconds);

// Suspends the calling thread for the time or until a stop is asked,
// whichever comes first; false when a stop was asked.
bool sleepUnlessStopped(int64_t milliseconds, std::stop_token stop);

}  // namespace ot
