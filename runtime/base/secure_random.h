// Bytes from the system's secure random source (getrandom), for the
// daemon's nonces and WebSocket masking keys. Callable from any thread.
#pragma once

#include <cstddef>

namespace ot {

// Fills all of buffer; false when the source fails. There is no weaker
// fallback: a caller that gets false must not go on with the buffer.
bool secureRandom(void* buffer, size_t length);

}  // namespace ot
