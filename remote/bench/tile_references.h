// The references remote_tile_bench sets saxpy's cold tiles beside (a slice
// of x and one of y a tile, y's slice back), each over loopback TLS through
// the project's TlsStream, on links to a listener of the bench's own:
// - raw TLS: the tiles' bytes in writes of a tile each, read whole on the
//   other end into one buffer written before the timing, then a one-byte
//   answer; the link's limit.
// - protocol-only: what the protocol asks of both ends and nothing more,
//   in memory that is kept and warm. Per tile the program's end hashes its
//   x and y slices and sends one TILE carrying both; the daemon's end reads
//   it into a kept buffer, checks each slice against its hash (the check
//   that keeps one program from poisoning the cache for another), copies
//   each into the block's arrays and into the cache's, hashes y's slice as
//   the result and sends it in a DONE on the second link, where the
//   program's end reads it into a kept buffer and copies it back into y.
//   An untimed pass over the same tiles writes every buffer first.
// Each gives the seconds of the fastest of three timed passes over all the
// tiles (a limit: the best this run's machine allowed), or -1 when a step
// failed. One thread calls them; each runs the other ends on threads of
// its own.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/testing/scripted_peer.h"

namespace ot::testing {

double rawTlsSeconds(ScriptedListener& listener, int64_t tileBytes, int64_t tiles);

// Tiles of tileItems over the whole of x and y (as long as each other, a
// whole number of tiles); y is written back with the bytes it sent.
double protocolOnlySeconds(ScriptedListener& listener, const std::vector<float>& x,
                           std::vector<float>& y, int64_t tileItems);

}  // namespace ot::testing
