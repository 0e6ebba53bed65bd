// SpareFrameBuffers: the frame buffers of control links that ended, kept for
// the links that come next, so that a new program's first large frames land
// in memory the daemon has already written instead of fresh pages (the
// first write to a fresh page costs far more than a second).
//
// A buffer is handed out empty, with its memory: a frame read into it hands
// back only bytes read from that frame (frame.h), so what an earlier
// program sent is written over, never read.
//
// Bounds: at most kKept buffers, each of at most kKeptFrameBufferBytes (a
// link lets a larger one go after its frame), so 64 MiB in all: the ones
// with the most memory, so that a small buffer given back never pushes out
// a large one a link's large frames would have used. The one that finds no
// room is freed; one idle for kIdleMicros is freed at the next
// call (releaseIdle is one; the daemon's accept loop calls it every second).
//
// Any thread. One lock guards the list; it is never held while memory is
// freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/base/clock.h"
#include "runtime/base/large_buffer.h"
#include "runtime/base/thread.h"

namespace ot {

class SpareFrameBuffers {
 public:
  explicit SpareFrameBuffers(std::function<int64_t()> clock = ot::monotonicMicros);
  SpareFrameBuffers(const SpareFrameBuffers&) = delete;
  SpareFrameBuffers& operator=(const SpareFrameBuffers&) = delete;

  // The kept buffer with the most memory, empty; an empty one without memory
  // when none is kept or none has more than `moreThan` bytes of memory.
  ByteBuffer take(size_t moreThan = 0);
  // A buffer a link is done with, when it has memory of at most
  // kKeptFrameBufferBytes: kept when there is room, or in place of the kept
  // one with the least memory when it has more (that one is freed); else
  // freed.
  void give(ByteBuffer buffer);
  // Frees the buffers idle for kIdleMicros or longer.
  void releaseIdle();

  size_t keptCount() const;
  // The memory of the kept buffers, in all.
  size_t keptBytes() const;

  static constexpr size_t kKept = 2;
  static constexpr int64_t kIdleMicros = 10'000'000;

 private:
  struct Spare {
    ByteBuffer buffer;
    int64_t since = 0;  // when it came back
  };

  const std::function<int64_t()> clock_;
  mutable Mutex lock_;
  std::vector<Spare> spares_;  // guarded by lock_
};

}  // namespace ot
