// Received bytes as the protocol's readers hand them out (views into a
// payload, which must outlive them), and the writers' one way to put such
// bytes into a field. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/frame/frame_fields.h"

namespace ot {

using ByteView = std::span<const uint8_t>;

// A field of these bytes; the caller keeps them within a 32-bit length.
inline void appendBytesField(std::vector<uint8_t>& data, std::string_view name, ByteView bytes) {
  appendField(data, name, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace ot
