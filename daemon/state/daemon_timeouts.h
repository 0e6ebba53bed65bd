// The daemon's time-outs and poll period in milliseconds, with the
// protocol's values as defaults (and the daemon's own limit on a stuck
// tile); tests scale them down. Set before the
// daemon's threads start, then only read.
#pragma once

#include <cstdint>

#include "runtime/frame/frame_floor.h"

namespace ot {

struct DaemonTimeouts {
  int32_t firstFrameMs = 10000;  // AUTH or RESULTS after HELLO
  int32_t holdsGpuMs = 20000;    // GPU ownership asked for at HOLDS
  int32_t prepareGpuMs = 50000;  // GPU ownership asked for at PREPARE
  int32_t dataMs = 60000;        // DATA's header after NEED, its first window
  // The rate a control-link frame must keep once begun (DATA: from NEED):
  // each window of it brings at least min(its bytes, what is left). A link
  // below it ends, so a peer that trickles a frame holds neither its thread
  // nor the block memory its bytes took for long.
  FrameFloor frameFloor{.bytesPerSecond = uint64_t{1} << 20, .windowMs = 10000};
  int32_t gpuTryEveryMs = 5;     // sleep between two tries for the GPU lock
  // A tile that the watch saw finish on the device and that pollTile still
  // does not hand back after this long is stuck (a failed tile a worker
  // never returns): the link ends, so the program hands its tiles back.
  int32_t stuckTileMs = 2000;
  // A send that the peer takes no byte of for this long fails and ends its
  // link, so a program that stops reading cannot hold a connection thread.
  int32_t sendStallMs = 30000;
};

}  // namespace ot
