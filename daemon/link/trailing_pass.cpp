#include "daemon/link/trailing_pass.h"

#include <algorithm>
#include <mutex>

#include "runtime/base/populate_pages.h"

namespace ot {

TrailingPass::TrailingPass(const uint8_t* source, size_t length, bool copies)
    : source_(source), length_(length), copies_(copies), hasher_(length) {
  if (copies_) copy_.reserve(length);
}

std::unique_ptr<TrailingPass> TrailingPass::start(const uint8_t* source, size_t length,
                                                  bool copies) {
  std::unique_ptr<TrailingPass> pass(new TrailingPass(source, length, copies));
  pass->thread_ = startThread([raw = pass.get()] { raw->run(); });
  if (!pass->thread_) return nullptr;
  return pass;
}

TrailingPass::~TrailingPass() { stop(); }

void TrailingPass::landed(size_t landed) {
  std::lock_guard<Mutex> hold(lock_);
  landed_ = std::min(std::max(landed_, landed), length_);
  if (waiting_ && (landed_ - passed_ >= kStretchBytes || landed_ == length_)) {
    changed_.notify_all();
  }
}

std::optional<TrailingPass::Result> TrailingPass::finish() {
  {
    std::unique_lock<Mutex> hold(lock_);
    if (landed_ < length_) return std::nullopt;
    changed_.wait(hold, [this] { return passed_ == length_; });
  }
  stop();
  return Result{hasher_.value(), std::move(copy_)};
}

size_t TrailingPass::passedBytes() const {
  std::lock_guard<Mutex> hold(lock_);
  return passed_;
}

void TrailingPass::stop() {
  {
    std::lock_guard<Mutex> hold(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_) threadJoin(*thread_);
}

void TrailingPass::pass(size_t from, size_t to) {
  if (!copies_) {
    hasher_.add(source_ + from, to - from);
    return;
  }
  populatePages(copy_.data() + from, to - from);  // when it cannot, the copy faults them in
  hasher_.addAppending(copy_, source_ + from, to - from);  // only this thread writes the copy
}

void TrailingPass::run() {
  std::unique_lock<Mutex> hold(lock_);
  while (passed_ < length_) {
    waiting_ = true;
    changed_.wait(hold, [this] {
      return stopping_ || landed_ - passed_ >= kStretchBytes || landed_ == length_;
    });
    waiting_ = false;
    if (stopping_) return;
    const size_t from = passed_;
    const size_t to = landed_;
    hold.unlock();
    pass(from, to);  // only this thread writes the hasher and the copy
    hold.lock();
    passed_ = to;
    changed_.notify_all();  // finish may wait for it
  }
}

}  // namespace ot
