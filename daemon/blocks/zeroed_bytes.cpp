#include "daemon/blocks/zeroed_bytes.h"

#include <cstdlib>
#include <utility>

#include "daemon/blocks/block_copy_pool.h"
#include "par/host_array/host_array.h"

namespace ot {

std::optional<ZeroedBytes> ZeroedBytes::make(size_t length, BlockCopyPool* pool) {
  // Both take large blocks straight from fresh zero pages and do not clear
  // them again (the pool's come zeroed); one byte at least, so the buffer
  // has an address.
  const bool large = length >= kLargeArrayThreshold;
  void* bytes = !large        ? std::calloc(length == 0 ? 1 : length, 1)
                : pool != nullptr ? pool->take(length)
                                  : allocLargeArray(length, 1, nullptr);
  if (bytes == nullptr) return std::nullopt;
  return ZeroedBytes(static_cast<uint8_t*>(bytes), length, large, large ? pool : nullptr);
}

ZeroedBytes::ZeroedBytes(ZeroedBytes&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      large_(std::exchange(other.large_, false)),
      pool_(std::exchange(other.pool_, nullptr)) {}

ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    length_ = std::exchange(other.length_, 0);
    large_ = std::exchange(other.large_, false);
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

ZeroedBytes::~ZeroedBytes() { release(); }

void ZeroedBytes::release() {
  if (pool_ != nullptr) {
    pool_->give(bytes_);
  } else if (large_) {
    freeLargeArray(bytes_);
  } else {
    std::free(bytes_);
  }
}

}  // namespace ot
