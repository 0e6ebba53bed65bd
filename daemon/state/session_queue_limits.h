// How much program sessions queue for their results links, one and all. A results link
// that takes nothing (none attached yet, or a broken one) would otherwise
// let the control link pile up result bodies without end. At either bound
// queueSessionResult refuses the body and the control link is ended, so the
// program sees its link close and hands its tiles to other workers. A
// program keeps at most the daemon's depth (three) tiles unanswered, so it
// never has more than three bodies waiting: those are taken whatever their
// size (a tile's result may itself pass the byte bound), and only a peer
// that runs ahead of its answers meets the bounds. What every session
// queues together has a bound too: a body that would pass it ends the
// sessions whose results have waited unread longest (queueSessionResult),
// so peers that never read cannot together hold the daemon's memory nor
// turn away a program that reads its own. Set before the daemon's
// threads start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ot {

struct SessionQueueLimits {
  size_t maxPayloads = 256;                // result bodies waiting at once
  uint64_t maxBytes = uint64_t{256} << 20; // their bytes together (256 MiB)
  size_t takenWhateverTheirSize = 3;       // bodies the byte bound never refuses
  uint64_t daemonMaxBytes = uint64_t{512} << 20;  // every session's bytes together
};

}  // namespace ot
