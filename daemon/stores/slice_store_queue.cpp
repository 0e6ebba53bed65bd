#include "daemon/stores/slice_store_queue.h"

#include <mutex>
#include <utility>

#include "runtime/frame/frame.h"

namespace ot {

SliceStoreQueue::SliceStoreQueue(SliceCache& cache) : cache_(cache) {}

SliceStoreQueue::~SliceStoreQueue() {
  {
    std::unique_lock<Mutex> hold(lock_);
    changed_.wait(hold, [this] { return !storing_; });
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_) threadJoin(*thread_);
}

bool SliceStoreQueue::storeLater(ByteBuffer& frame, std::vector<Store>&& stores) {
  if (!thread_) {
    thread_ = startThread([this] { run(); });
    if (!thread_) return false;
  }
  std::unique_lock<Mutex> hold(lock_);
  changed_.wait(hold, [this] { return !storing_; });
  std::swap(frame, frame_);  // the bytes stay where they are: the spans hold
  stores_ = std::move(stores);
  storing_ = true;
  changed_.notify_all();
  return true;
}

void SliceStoreQueue::waitStored() {
  std::unique_lock<Mutex> hold(lock_);
  changed_.wait(hold, [this] { return !storing_; });
}

bool SliceStoreQueue::storesToo(const SliceKey& key, uint64_t hash) {
  std::unique_lock<Mutex> hold(lock_);
  if (!storing_) return false;
  for (const Store& store : stores_) {
    if (!(store.key == key)) continue;
    if (store.hash == hash) return true;
    changed_.wait(hold, [this] { return !storing_; });
    return false;
  }
  return false;
}

ByteBuffer SliceStoreQueue::takeFrame() {
  std::unique_lock<Mutex> hold(lock_);
  changed_.wait(hold, [this] { return !storing_; });
  ByteBuffer frame;
  frame.swap(frame_);
  return frame;
}

void SliceStoreQueue::run() {
  std::unique_lock<Mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return storing_ || stopping_; });
    if (!storing_) return;  // stopping, nothing left
    hold.unlock();
    // The frame stays in frame_ untouched until the next hand-over, which
    // waits for this one. Once its bytes are stored, a frame larger than a
    // link keeps lets its memory go, as the link's own buffer does after
    // every frame.
    // stores_ too stays as it is until then; storesToo only reads it.
    for (const Store& store : stores_) cache_.putCachedSlice(store.key, store.hash, store.bytes);
    releaseLargeFrameBuffer(frame_);
    hold.lock();
    storing_ = false;
    changed_.notify_all();
  }
}

}  // namespace ot
