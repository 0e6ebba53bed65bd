/*
 * Wraps std::thread so that a Thread that is dropped or assigned over without a join detaches
 * instead of ending the process, and a failed start becomes an empty optional. sleepUnlessStopped
 * waits on a local condition variable that nothing notifies, so only the time-out or a stop
 * request ends the wait.
 */
#include "runtime/base/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace ot {

Thread& Thread::operator=(Thread&& other) {
  // A joinable std::thread that is assigned over or destroyed calls std::terminate, so the old
  // thread is detached first and runs on.
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(other.thread_);
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<Thread> startThread(std::function<void()> body) {
  try {
    return Thread(std::thread(std::move(body)));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void threadDetach(Thread& thread) {
  if (thread.thread_.joinable()) thread.thread_.detach();
}

void threadJoin(Thread& thread) {
  if (thread.thread_.joinable()) thread.thread_.join();
}

void sleepMilliseconds(int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool sleepUnlessStopped(int64_t milliseconds, std::stop_token stop) {
  if (!stop.stop_possible()) {
    sleepMilliseconds(milliseconds);
    return true;
  }
  std::mutex lock;
  std::condition_variable_any stopped;
  std::unique_lock<std::mutex> hold(lock);
  stopped.wait_for(hold, stop, std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0)),
                   [] { return false; });
  return !stop.stop_requested();
}

}  // namespace ot
