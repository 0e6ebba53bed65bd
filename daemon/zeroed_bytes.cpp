#include "daemon/zeroed_bytes.h"

#include <cstdlib>
#include <utility>

#include "par/host_array/host_array.h"

namespace ot {

std::optional<ZeroedBytes> ZeroedBytes::make(size_t length) {
  // Both take large blocks straight from fresh zero pages and do not clear
  // them again; one byte at least, so the buffer has an address.
  const bool large = length >= kLargeArrayThreshold;
  void* bytes = large ? allocLargeArray(length, 1, nullptr) : std::calloc(length == 0 ? 1 : length, 1);
  if (bytes == nullptr) return std::nullopt;
  return ZeroedBytes(static_cast<uint8_t*>(bytes), length, large);
}

ZeroedBytes::ZeroedBytes(ZeroedBytes&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      large_(std::exchange(other.large_, false)) {}

ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    length_ = std::exchange(other.length_, 0);
    large_ = std::exchange(other.large_, false);
  }
  return *this;
}

ZeroedBytes::~ZeroedBytes() { release(); }

void ZeroedBytes::release() {
  if (large_) {
    freeLargeArray(bytes_);
  } else {
    std::free(bytes_);
  }
}

}  // namespace ot
