// The one bounded reader that every decoder of structured protocol values
// goes through (block descriptions, array entries, slice records): a view of
// received bytes and a position, with every step checked in 64-bit
// arithmetic against what arrived. One thread uses a cursor; it owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ot {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes, uint64_t position = 0)
      : bytes_(bytes), position_(position) {}

  // Each read takes its little-endian number or its bytes at the position and
  // moves past them; when they would run past the end it answers none, moves
  // nothing, and the cursor stays failed: every later read answers none too.
  std::optional<uint8_t> byte();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::span<const uint8_t>> bytes(uint64_t count);
  // A 32-bit length n, then n bytes (a blob).
  std::optional<std::span<const uint8_t>> blob();

  uint64_t position() const { return position_; }
  uint64_t remaining() const {
    return failed_ || position_ > bytes_.size() ? 0 : bytes_.size() - position_;
  }
  bool atEnd() const { return !failed_ && position_ == bytes_.size(); }
  bool failed() const { return failed_; }

 private:
  std::optional<uint64_t> number(unsigned width);

  std::span<const uint8_t> bytes_;
  uint64_t position_;
  bool failed_ = false;
};

}  // namespace ot
