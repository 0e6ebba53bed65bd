// Asking one GPU worker whether it would run a block, the first step of both
// HOLDS and PREPARE: the section it runs, the block's layout for that
// section over [0, items), and its word on both. On the connection's thread,
// while it owns the GPUs.
#pragma once

#include <cstdint>
#include <optional>

#include "daemon/blocks/remote_chunk.h"
#include "par/layout.h"
#include "par/worker.h"

namespace ot {

// What one worker answers for a block.
struct WorkerAnswer {
  // The layout over which the worker takes the block; none when it has no
  // section for it, the block gives no layout there (a layout the block's
  // description does not bear out included), the layout writes whole, or
  // the worker (or its same-card partner) declines. The layout is the
  // block's own: it is never used with another chunk.
  std::optional<ParLayout> layout;
  // The layout there writes an argument array or named buffer that is not
  // sliced. A tile's DONE brings back only the sliced ones, so the program
  // would take every tile as done while such an array stayed in the
  // daemon's copy: the block is declined before the worker is asked.
  bool writesWhole = false;
};

WorkerAnswer askWorker(ParWorker& worker, ParRemoteChunk& block, int64_t items);

// The decline's reason in the daemon's lines.
inline constexpr const char* kWritesWholeReason =
    "it writes an array whole, which no result brings back";

}  // namespace ot
