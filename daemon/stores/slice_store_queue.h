// SliceStoreQueue: the slice-cache stores of a link's received tile slices,
// made by a thread of its own while the link's thread goes on to read its
// next frame. While the cache grows each store is fresh memory, which costs
// about as much as receiving the bytes did.
//
// The frame the bytes came in goes with them, and comes back as the link's
// frame buffer for a later frame once they are stored (without its memory
// when it holds more than a link keeps, kKeptFrameBufferBytes of frame.h). The link waits for
// them (waitStored) before it handles its next frame, so whatever that
// frame names finds them in the cache, as if they had been stored at once.
// One hand-over at a time: a link has at most two frame buffers.
//
// The link's thread calls storeLater, waitStored, storesToo and takeFrame;
// the storing thread starts with the first hand-over and ends with the
// queue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "daemon/stores/slice_cache.h"
#include "runtime/base/thread.h"

namespace ot {

class SliceStoreQueue {
 public:
  struct Store {
    SliceKey key;
    uint64_t hash = 0;
    std::span<const uint8_t> bytes;  // in the frame handed over with it
  };

  explicit SliceStoreQueue(SliceCache& cache = sliceCache());
  // Waits for the stores handed over, then ends the storing thread.
  ~SliceStoreQueue();
  SliceStoreQueue(const SliceStoreQueue&) = delete;
  SliceStoreQueue& operator=(const SliceStoreQueue&) = delete;

  // Waits for the stores handed over before, then hands these over with
  // `frame`, the buffer their bytes lie in, which it swaps for the buffer
  // of the stores before (empty the first time). False, with nothing handed
  // over and `frame` and `stores` as they were, when no thread can start:
  // the caller then stores them itself.
  bool storeLater(ByteBuffer& frame, std::vector<Store>&& stores);
  // Waits until every store handed over is in the cache.
  void waitStored();
  // For a store the link's thread is about to make: true when the same
  // bytes (key and hash) are among the stores handed over and not yet all
  // made, so the caller need not store them. When other bytes of the key
  // are among them, waits for those to be in first, so that the caller's,
  // the later, replace them.
  bool storesToo(const SliceKey& key, uint64_t hash);
  // Waits for the stores, then hands over the frame they came in (empty
  // when none was handed over since the last call).
  ByteBuffer takeFrame();

 private:
  void run();

  SliceCache& cache_;
  Mutex lock_;
  Condition changed_;
  // Guarded by lock_: the stores of the last hand-over and whether they are
  // still being made (only read while they are, by either thread), the
  // frame their bytes lie in (kept until the next hand-over), and whether
  // the queue is ending.
  std::vector<Store> stores_;
  bool storing_ = false;
  bool stopping_ = false;
  ByteBuffer frame_;
  std::optional<Thread> thread_;  // the link's thread only
};

}  // namespace ot
