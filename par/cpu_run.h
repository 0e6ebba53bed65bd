// CPU runs of a block over an item range: runOnLanes cuts the range into
// pieces that the caller and the pool lanes claim and steal, runOnCpu picks
// the thread count and falls back to fresh threads when the lanes are taken.
// Any thread may call either; one runOnLanes at a time holds laneLock (only
// ever tried), and merges happen on the caller's thread, in piece order.
// Block bodies must not throw: a throw on a lane ends the process.
#pragma once

#include <cstdint>
#include <string>

#include "par/kernel_source.h"

namespace ot {

class ParChunk;

// Whether a block's CPU header asks for coarse pieces: the text begins with
// "// otrun " and its first line has a token beginning "size" and no token
// "loop".
bool cpuHeaderIsCoarse(SourceView text);

// How many pieces a run of `items` items over `count` threads is cut into:
// up to 8 per thread of at least 16 items for a fine block, one per thread
// of at least 256 items for a coarse one, never fewer than `count`.
int32_t pieceCount(int32_t count, int64_t items, bool coarse);

// The end (exclusive) of job lane `lane`'s share of the pieces; a share
// begins where the previous one ends, except that piece 0 is the caller's.
inline int32_t pieceShareEnd(int32_t pieces, int32_t lane, int32_t lanes) {
  return static_cast<int32_t>(int64_t{pieces} * (lane + 1) / lanes);
}

// Runs the chunk over [lo, hi) on the calling thread and up to want - 1 pool
// lanes, merging clones into it in piece order. False, with nothing run and
// nothing changed, when the lanes are in use, fewer than two threads would
// take part or the block cannot be cloned. An empty range runs nothing.
bool runOnLanes(ParChunk& chunk, int64_t lo, int64_t hi, int32_t want);

// Runs the chunk over [lo, hi) on the CPU and returns when every item has run
// and every partial result is merged into it: on one thread for a serial
// block, one item or a block that cannot be cloned; on the lanes when they
// are free; else on freshly started threads.
void runOnCpu(ParChunk& chunk, int64_t lo, int64_t hi);

}  // namespace ot
