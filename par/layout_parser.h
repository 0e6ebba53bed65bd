// The walk over a GPU version's header line that fills a ParLayout's tokens,
// before buildLayout checks the result against the block. Called by
// buildLayout only, on the caller's thread; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "par/chunk.h"
#include "par/layout.h"

namespace ot {

struct HeaderWalk {
  ParLayout layout;
  // One past the furthest record byte that "fpr=" tokens of known arrays
  // read (UINT64_MAX when the offsets overflow); 0 when none did. A token
  // reaching past the block's real record reads nothing.
  uint64_t recordReach = 0;
  // Set when a token rejected the block (a global the block cannot locate).
  std::optional<std::string_view> rejection;
};

// Walks `line` (a header line without its "\n" or NUL) byte by byte; every
// read stops at the line's end, whatever a token's separators would skip.
HeaderWalk walkHeaderLine(ParChunk& block, std::string_view line);

}  // namespace ot
