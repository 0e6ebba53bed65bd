// A byte buffer that reads as zeros when made, without writing them: the
// pages of a large one come from the system already zeroed and cost memory
// only once written. The daemon's copies of a block's arrays and buffers
// are such buffers, so an array that is described but never filled costs
// nothing. Owned by one thread at a time; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ot {

class ZeroedBytes {
 public:
  // None when the memory cannot be had.
  static std::optional<ZeroedBytes> make(size_t length);

  ZeroedBytes(ZeroedBytes&& other) noexcept;
  ZeroedBytes& operator=(ZeroedBytes&& other) noexcept;
  ZeroedBytes(const ZeroedBytes&) = delete;
  ZeroedBytes& operator=(const ZeroedBytes&) = delete;
  ~ZeroedBytes();

  uint8_t* data() const { return bytes_; }
  size_t size() const { return length_; }

 private:
  ZeroedBytes(uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}

  uint8_t* bytes_ = nullptr;
  size_t length_ = 0;
};

}  // namespace ot
