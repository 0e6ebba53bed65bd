#include "daemon/zeroed_bytes.h"

#include <cstdlib>
#include <utility>

namespace ot {

std::optional<ZeroedBytes> ZeroedBytes::make(size_t length) {
  // calloc takes large blocks straight from fresh zero pages and does not
  // clear them again; one byte at least, so the buffer has an address.
  void* bytes = std::calloc(length == 0 ? 1 : length, 1);
  if (bytes == nullptr) return std::nullopt;
  return ZeroedBytes(static_cast<uint8_t*>(bytes), length);
}

ZeroedBytes::ZeroedBytes(ZeroedBytes&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), length_(std::exchange(other.length_, 0)) {}

ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
  if (this != &other) {
    std::free(bytes_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

ZeroedBytes::~ZeroedBytes() { std::free(bytes_); }

}  // namespace ot
