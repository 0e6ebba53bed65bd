// Comparison of secrets (handshake proofs, session tokens) whose running time
// does not depend on where the bytes first differ. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ot {

// True when the two ranges have the same length and the same bytes. The time
// taken depends on the lengths only, never on the contents.
bool constantTimeEquals(const void* a, size_t aLength, const void* b, size_t bLength);

}  // namespace ot
