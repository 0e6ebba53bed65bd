// Test helper: one daemon connection's thread. The GPU lock is held by the
// thread that took it, so a test runs each connection's acquireGpus and
// releaseGpus on that connection's own thread, as the daemon does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace ot::testing {

class ConnectionThread {
 public:
  ConnectionThread() : thread_([this] { loop(); }) {}
  ~ConnectionThread() {
    post([this] { ending_ = true; });
    thread_.join();
  }

  // Runs f on the thread; its result arrives through the future.
  template <class F>
  auto post(F f) -> std::future<decltype(f())> {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    std::future<decltype(f())> result = task->get_future();
    {
      std::lock_guard<std::mutex> hold(lock_);
      work_.push_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return result;
  }

  // Runs f on the thread and waits for its result.
  template <class F>
  auto run(F f) -> decltype(f()) {
    return post(std::move(f)).get();
  }

 private:
  void loop() {
    while (!ending_) {
      std::function<void()> next;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [&] { return !work_.empty(); });
        next = std::move(work_.front());
        work_.pop_front();
      }
      next();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  bool ending_ = false;  // touched on the thread only
  std::thread thread_;
};

}  // namespace ot::testing
