// A byte buffer that reads as zeros when made, without writing them: the
// pages of a large one come from the system already zeroed and cost memory
// only once written. The daemon's copies of a block's arrays and buffers
// are such buffers, so an array that is described but never filled costs
// nothing. A large one is one of the runtime's large host arrays
// (par/host_array/host_array.h), which a GPU worker on an integrated device
// maps as it stands instead of copying it in and out; made with a pool
// (block_copy_pool.h), a large one comes from the pool and goes back to it,
// still reading as zeros when made. Owned by one thread at a time; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ot {

class BlockCopyPool;

class ZeroedBytes {
 public:
  // None when the memory cannot be had. A large buffer made with a pool
  // is that pool's until it goes.
  static std::optional<ZeroedBytes> make(size_t length, BlockCopyPool* pool = nullptr);

  ZeroedBytes(ZeroedBytes&& other) noexcept;
  ZeroedBytes& operator=(ZeroedBytes&& other) noexcept;
  ZeroedBytes(const ZeroedBytes&) = delete;
  ZeroedBytes& operator=(const ZeroedBytes&) = delete;
  ~ZeroedBytes();

  uint8_t* data() const { return bytes_; }
  size_t size() const { return length_; }

 private:
  ZeroedBytes(uint8_t* bytes, size_t length, bool large, BlockCopyPool* pool)
      : bytes_(bytes), length_(length), large_(large), pool_(pool) {}
  void release();

  uint8_t* bytes_ = nullptr;
  size_t length_ = 0;
  bool large_ = false;  // from allocLargeArray, not calloc
  BlockCopyPool* pool_ = nullptr;  // where a large one goes back
};

}  // namespace ot
