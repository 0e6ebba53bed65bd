// TrailingCopy: a copy of bytes that are still arriving, made by a thread of
// its own a little behind them, so that the thread that receives them does
// not also pay for the copy. The slice cache's copy of a large DATA array
// is one: while the cache grows it is fresh memory, which costs more per
// byte than the receive itself.
//
// The copy's memory is taken as the bytes come (each stretch made resident
// just before it is written, populate_pages.h): it never holds more than
// the bytes that arrived. Its address space is reserved at the start, as
// the array's own copy in the block was.
//
// One thread (the receiver) calls landed and finish; the copying thread is
// stopped and joined by finish or the destructor, whichever comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/base/thread.h"

namespace ot {

class TrailingCopy {
 public:
  // Copies `length` bytes of `source` as they land; none when no thread
  // starts. `source` stays valid and its landed bytes unchanged until finish
  // or the destructor.
  static std::unique_ptr<TrailingCopy> start(const uint8_t* source, size_t length);
  // Stops the copy where it is and drops it.
  ~TrailingCopy();
  TrailingCopy(const TrailingCopy&) = delete;
  TrailingCopy& operator=(const TrailingCopy&) = delete;

  // Bytes [0, landed) of the source are written; never less than before.
  void landed(size_t landed);
  // Once every byte landed: waits for the copy and hands it over (exactly
  // the source's bytes); none when not every byte landed.
  std::optional<std::vector<uint8_t>> finish();
  // The bytes copied so far; never more than landed.
  size_t copiedBytes() const;

  // The copying thread wakes for this many new bytes, or for the last.
  static constexpr size_t kStretchBytes = size_t{1} << 20;

 private:
  TrailingCopy(const uint8_t* source, size_t length);
  void run();
  void stop();

  const uint8_t* const source_;
  const size_t length_;
  std::vector<uint8_t> copy_;  // written by the copying thread until it ends
  mutable Mutex lock_;
  Condition changed_;
  // Guarded by lock_.
  size_t landed_ = 0;
  size_t copied_ = 0;
  bool waiting_ = false;   // the copying thread waits for bytes
  bool stopping_ = false;
  std::optional<Thread> thread_;
};

}  // namespace ot
