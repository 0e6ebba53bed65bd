#include "daemon/trailing_copy.h"

#include <algorithm>
#include <mutex>

#include "runtime/base/populate_pages.h"

namespace ot {

TrailingCopy::TrailingCopy(const uint8_t* source, size_t length)
    : source_(source), length_(length) {
  copy_.reserve(length);
}

std::unique_ptr<TrailingCopy> TrailingCopy::start(const uint8_t* source, size_t length) {
  std::unique_ptr<TrailingCopy> copy(new TrailingCopy(source, length));
  copy->thread_ = startThread([raw = copy.get()] { raw->run(); });
  if (!copy->thread_) return nullptr;
  return copy;
}

TrailingCopy::~TrailingCopy() { stop(); }

void TrailingCopy::landed(size_t landed) {
  std::lock_guard<Mutex> hold(lock_);
  landed_ = std::min(std::max(landed_, landed), length_);
  if (waiting_ && (landed_ - copied_ >= kStretchBytes || landed_ == length_)) {
    changed_.notify_all();
  }
}

std::optional<std::vector<uint8_t>> TrailingCopy::finish() {
  {
    std::unique_lock<Mutex> hold(lock_);
    if (landed_ < length_) return std::nullopt;
    changed_.wait(hold, [this] { return copied_ == length_ || stopping_; });
  }
  stop();
  return std::move(copy_);
}

size_t TrailingCopy::copiedBytes() const {
  std::lock_guard<Mutex> hold(lock_);
  return copied_;
}

void TrailingCopy::stop() {
  {
    std::lock_guard<Mutex> hold(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_) threadJoin(*thread_);
}

void TrailingCopy::run() {
  std::unique_lock<Mutex> hold(lock_);
  while (copied_ < length_) {
    waiting_ = true;
    changed_.wait(hold, [this] {
      return stopping_ || landed_ - copied_ >= kStretchBytes || landed_ == length_;
    });
    waiting_ = false;
    if (stopping_) return;
    const size_t from = copied_;
    const size_t to = landed_;
    hold.unlock();
    // Only this thread writes the copy; its bytes below `landed` stay put.
    populatePages(copy_.data() + from, to - from);  // when it cannot, the copy faults them in
    copy_.insert(copy_.end(), source_ + from, source_ + to);
    hold.lock();
    copied_ = to;
    changed_.notify_all();  // finish may wait for it
  }
}

}  // namespace ot
