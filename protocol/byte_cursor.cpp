/*
 * Builds every cursor read on bytes(), the only place that checks bounds and sets the sticky
 * failure. Numbers are assembled from the bytes taken, lowest byte first. blob reads a 32-bit
 * length, then that many bytes, and moves back to its start when the body is short.
 */
#include "protocol/byte_cursor.h"

namespace ot {

std::optional<std::span<const uint8_t>> ByteCursor::bytes(uint64_t count) {
  // The position is tested first, because the constructor may place it past the end. The count is
  // then compared with the remainder, so neither side can wrap.
  if (failed_ || position_ > bytes_.size() || count > bytes_.size() - position_) {
    failed_ = true;
    return std::nullopt;
  }
  auto taken = bytes_.subspan(static_cast<size_t>(position_), static_cast<size_t>(count));
  position_ += count;
  return taken;
}

std::optional<uint64_t> ByteCursor::number(unsigned width) {
  auto at = bytes(width);
  if (!at) return std::nullopt;
  uint64_t value = 0;
  // For example, the bytes 01 02 give 0x0201.
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{(*at)[i]} << (8 * i);
  return value;
}

std::optional<uint8_t> ByteCursor::byte() {
  auto value = number(1);
  if (!value) return std::nullopt;
  return static_cast<uint8_t>(*value);
}

std::optional<uint32_t> ByteCursor::u32() {
  auto value = number(4);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<uint64_t> ByteCursor::u64() { return number(8); }

std::optional<std::span<const uint8_t>> ByteCursor::blob() {
  const uint64_t start = position_;
  auto length = u32();
  if (!length) return std::nullopt;
  auto body = bytes(*length);
  // The position moves back before the length, but the cursor stays failed.
  if (!body) position_ = start;
  return body;
}

}  // namespace ot
