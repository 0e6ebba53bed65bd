/*
 * Posted blocks queue under lock_. runPosted swaps the whole queue out and runs it unlocked, so a
 * block may post again without deadlock; such blocks land in the next call.
 */
#include "monitor/http/run_loop.h"

#include <chrono>
#include <utility>

namespace ot {

void RunLoop::post(RunBlock block) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.push_back(std::move(block));
  }
  posted_.notify_one();
}

size_t RunLoop::runPosted(int32_t timeoutMs) {
  std::vector<RunBlock> due;
  {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate covers spurious wakes and a post made before the wait began, which would
    // otherwise be waited past until the time-out.
    posted_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !entries_.empty(); });
    due.swap(entries_);
  }
  for (RunBlock& block : due) block();
  return due.size();
}

void RunLoop::setWakeBlock(RunBlock block, bool wakeFlag) {
  std::lock_guard<std::mutex> hold(lock_);
  wakeBlock_ = std::move(block);
  wakeFlag_ = wakeFlag;
}

void wakeRunLoop(RunLoop& loop) {
  RunBlock block;
  {
    std::lock_guard<std::mutex> hold(loop.lock_);
    if (!loop.wakeFlag_) return;
    block = loop.wakeBlock_;
  }
  if (block) block();
}

}  // namespace ot
