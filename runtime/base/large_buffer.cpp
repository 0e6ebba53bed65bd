/*
 * Maps and unmaps the page-rounded anonymous regions behind LargeBufferAllocator, and fills
 * ByteBuffers with memcpy. reserveBytes is the one path by which these helpers grow a buffer.
 */
#include "runtime/base/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ot {

namespace {

// The region for `bytes`: whole pages, at least one; 0 when the rounding
// would wrap around.
size_t regionBytes(size_t bytes) {
  const size_t page = largeBufferPageBytes();
  // The rounding below would wrap, so 0 tells mapLargeRegion to fail.
  if (bytes > SIZE_MAX - (page - 1)) return 0;
  // The mask rounds up only for a power-of-two page size. With 4096-byte pages, 5000 gives 8192
  // and 0 gives 4096.
  return std::max(page, (bytes + page - 1) & ~(page - 1));
}

}  // namespace

size_t largeBufferPageBytes() {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void* mapLargeRegion(size_t bytes) {
  const size_t region = regionBytes(bytes);
  if (region == 0) return nullptr;
  void* start = mmap(nullptr, region, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return start == MAP_FAILED ? nullptr : start;
}

void unmapLargeRegion(void* start, size_t bytes) {
  // Recomputes the same rounding as the mapping, so munmap gets its full length.
  if (start != nullptr) munmap(start, regionBytes(bytes));
}

void assignBytes(ByteBuffer& buffer, const void* bytes, size_t length) {
  buffer.clear();  // nothing to keep when it grows
  appendBytes(buffer, bytes, length);
}

void reserveBytes(ByteBuffer& buffer, size_t capacity) {
  // Never shrinks; an equal or smaller request leaves the buffer untouched.
  if (capacity <= buffer.capacity()) return;
  const size_t held = buffer.size();
  ByteBuffer grown;
  grown.reserve(capacity);
  grown.resize(held);  // default-initialised: the copy below is the only write
  if (held > 0) std::memcpy(grown.data(), buffer.data(), held);
  // The old storage is freed when grown goes out of scope.
  buffer.swap(grown);
}

void appendBytes(ByteBuffer& buffer, const void* bytes, size_t length) {
  if (length == 0) return;
  const size_t at = buffer.size();
  // For example, size 3 and capacity 4 with 10 bytes to add reserve max(13, 8) = 13.
  if (buffer.capacity() - at < length) reserveBytes(buffer, std::max(at + length, 2 * buffer.capacity()));
  buffer.resize(at + length);
  std::memcpy(buffer.data() + at, bytes, length);
}

}  // namespace ot
