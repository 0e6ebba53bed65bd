// TrailingPass: a pass over bytes that are still arriving, made by a thread
// of its own a little behind them, so that the thread that receives them
// pays for neither of its parts: the bytes' content hash, and, when asked,
// a copy of them. A large DATA array is one: its hash, and the slice
// cache's copy of it while the cache grows (fresh memory, which costs more
// per byte than the receive itself).
//
// The copy's memory is taken as the bytes come (each stretch made resident
// just before it is written, populate_pages.h): it never holds more than
// the bytes that arrived. Its address space is reserved at the start, as
// the array's own copy in the block was. It is a ByteBuffer
// (large_buffer.h) on small pages: fresh memory written once.
//
// One thread (the receiver) calls landed and finish; the passing thread is
// stopped and joined by finish or the destructor, whichever comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/base/content_hash.h"
#include "runtime/base/large_buffer.h"
#include "runtime/base/thread.h"

namespace ot {

class TrailingPass {
 public:
  struct Result {
    uint64_t hash = 0;          // contentHash of the bytes
    ByteBuffer copy;            // exactly the bytes; empty unless asked for
  };

  // Passes over `length` bytes of `source` as they land, copying them when
  // `copies`; none when no thread starts. `source` stays valid and its
  // landed bytes unchanged until finish or the destructor.
  static std::unique_ptr<TrailingPass> start(const uint8_t* source, size_t length, bool copies);
  // Stops the pass where it is and drops what it made.
  ~TrailingPass();
  TrailingPass(const TrailingPass&) = delete;
  TrailingPass& operator=(const TrailingPass&) = delete;

  // Bytes [0, landed) of the source are written; never less than before.
  void landed(size_t landed);
  // Once every byte landed: waits for the pass and hands over its result;
  // none when not every byte landed.
  std::optional<Result> finish();
  // The bytes passed over so far; never more than landed.
  size_t passedBytes() const;

  // The passing thread wakes for this many new bytes, or for the last.
  static constexpr size_t kStretchBytes = size_t{1} << 20;

 private:
  TrailingPass(const uint8_t* source, size_t length, bool copies);
  void run();
  void stop();
  // Hashes [from, to) of the source; when asked, copies it and hashes the
  // copy (the very bytes the cache will keep).
  void pass(size_t from, size_t to);

  const uint8_t* const source_;
  const size_t length_;
  const bool copies_;
  // Written by the passing thread until it ends.
  ContentHasher hasher_;
  ByteBuffer copy_;
  mutable Mutex lock_;
  Condition changed_;
  // Guarded by lock_.
  size_t landed_ = 0;
  size_t passed_ = 0;
  bool waiting_ = false;   // the passing thread waits for bytes
  bool stopping_ = false;
  std::optional<Thread> thread_;
};

}  // namespace ot
