// The handlers of a control link's block frames: HOLDS (would the daemon
// take this block?), PREPARE with its NEED, DATA and ANSWER (set the block
// up on one GPU worker), TILE (one item range of it) and FINISH. Each runs on
// the connection's thread inside the pass loop (control_link.h), changes the
// link's state, and answers false when the link must end (after its log
// line, where it has one).
//
// Everything a peer sends is checked before it is used: a description the
// decoder refuses, a HASHES or DATA entry that does not name an array of
// the block with its size, a DATA entry whose bytes do not match their hash,
// a TILE of fewer than 1 item per tile, end the link with "otd: a block's
// arrays do not fit its description; closing"; a tile range outside
// [0, N), longer than TILE or empty, or slices that do not fit, with "otd: a
// tile's slices do not fit its block; closing".
#pragma once

#include "daemon/link/control_link.h"
#include "protocol/byte_view.h"

namespace ot {

inline constexpr std::string_view kArraysDoNotFit =
    "otd: a block's arrays do not fit its description; closing";
inline constexpr std::string_view kNoMemoryForBlock =
    "otd: the daemon has no memory for a block; closing";
inline constexpr std::string_view kSlicesDoNotFit =
    "otd: a tile's slices do not fit its block; closing";
// A frame, once begun, came slower than the link's floor rate
// (DaemonTimeouts::frameFloor).
inline constexpr std::string_view kBelowTheFloorRate =
    "otd: a frame came slower than the floor rate; closing";

bool handleHolds(ControlLink& link, ByteView payload);
// A PREPARE while a block runs first ends that block as FINISH does (its
// finished tiles' results are sent), keeping the GPUs.
bool handlePrepare(ControlLink& link, ByteView payload);
// Called only while a block runs.
bool handleTile(ControlLink& link, ByteView payload);
bool handleFinish(ControlLink& link);

// The running block's cache summary, when anything came from the cache or
// over the link: "otd: <block>: N slice(s) from the cache (K KB), K KB
// received; cache holds M MB of M".
void reportBlockCache(const ControlLink& link);

}  // namespace ot
