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

// The layout over which the worker takes the block; none when it has no
// section for it, the block gives no layout there (a layout the block's
// description does not bear out included), or the worker (or its
// same-card partner) declines. The layout is the block's own: it is never
// used with another chunk.
std::optional<ParLayout> layoutIfTaken(ParWorker& worker, ParRemoteChunk& block, int64_t items);

}  // namespace ot
