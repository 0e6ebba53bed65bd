// How long a frame of each kind may be on an authenticated control link,
// from what its fields can need, and which bytes are dropped as they come:
// a peer cannot make the daemon hold more for a frame than the frame can
// use. PING carries two numbers and a filler that nobody reads (its PAD,
// dropped as it arrives); HOLDS and PREPARE a block description with its
// source; TILE the slices of the running block; DATA the arrays its NEED
// asked for. Pure functions; the connection's thread.
#pragma once

#include <cstdint>
#include <span>

#include "daemon/blocks/remote_chunk.h"
#include "protocol/catalogue.h"
#include "runtime/frame/frame.h"

namespace ot {

// FINISH, kinds the link ignores, a TILE while no block runs, and what a
// frame carries besides its large fields.
inline constexpr uint32_t kSmallFrameMax = 64u << 10;
// A program's upload probe carries 1 MiB of PAD; twice that is refused.
inline constexpr uint32_t kPingFrameMax = 2 * kUploadProbeBytes;
// A block description with its kernel source (HOLDS, PREPARE).
inline constexpr uint32_t kDescriptionFrameMax = 64u << 20;
// What of a HOLDS or PREPARE a link holds as its own: a longer one is
// charged to the block-memory budget while it is read and handled.
inline constexpr uint32_t kUnchargedDescriptionMax = 1u << 20;

// The rule for a frame of this kind; tileFrameMax is the running block's
// (0 while none runs).
FrameRule controlFrameRule(const FrameWord& kind, uint32_t tileFrameMax);

// The longest TILE of a block: every sliced array and buffer whole, and
// the numbers and record headers around them.
uint32_t tileFrameMax(const ParRemoteChunk& block);

// The longest DATA for a NEED of arrays of these lengths: one entry each.
uint32_t dataFrameMax(std::span<const uint64_t> wantedLengths);

}  // namespace ot
