// The system's own 64-bit content hash: it names kernel sources and array
// slices in the daemon's caches and in the client's records of what a daemon
// holds, so its definition is part of the protocol. A pure function,
// callable from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ot {

// The hash of the bytes; the same value on every machine and at any
// alignment. Callers pass at most 2^32-1 bytes.
uint64_t contentHash(const void* bytes, size_t length);

}  // namespace ot
