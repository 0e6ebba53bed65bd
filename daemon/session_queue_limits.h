// How much one program session queues for its results link. A results link
// that takes nothing (none attached yet, or a broken one) would otherwise
// let the control link pile up result bodies without end. At either bound
// queueSessionResult refuses the body and the control link is ended, so the
// program sees its link close and hands its tiles to other workers. The
// bounds leave room for far more than a program has in flight (the daemon
// accepts three tiles at a time). Set before the daemon's threads start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ot {

struct SessionQueueLimits {
  size_t maxPayloads = 256;           // result bodies waiting at once
  uint64_t maxBytes = uint64_t{1} << 30;  // their bytes together (1 GiB)
};

}  // namespace ot
