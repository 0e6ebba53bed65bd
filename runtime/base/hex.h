// Lower-case hexadecimal text of a byte range (fingerprints, identities).
// A pure function, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ot {

// Two lower-case hex digits per byte, in order; "" for no bytes.
std::string hexLower(const uint8_t* bytes, size_t length);

}  // namespace ot
