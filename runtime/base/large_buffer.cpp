#include "runtime/base/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace ot {

namespace {

int adviseHugePages(void* start, size_t length) {
#ifdef MADV_HUGEPAGE
  return madvise(start, length, MADV_HUGEPAGE);
#else
  (void)start;
  (void)length;
  return -1;
#endif
}

std::atomic<HugePageAdvice> hugePageAdvice{adviseHugePages};

// The region for `bytes`: whole huge pages, at least one; 0 when the
// rounding would wrap around.
size_t regionBytes(size_t bytes) {
  if (bytes > SIZE_MAX - (kHugePageBytes - 1)) return 0;
  return std::max(kHugePageBytes, (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
}

}  // namespace

HugePageAdvice setHugePageAdvice(HugePageAdvice advice) {
  return hugePageAdvice.exchange(advice != nullptr ? advice : adviseHugePages);
}

void* mapLargeRegion(size_t bytes) {
  const size_t region = regionBytes(bytes);
  // Mapped with a huge page's room to spare, less a page, then trimmed at
  // both ends to the aligned region: mmap promises only page alignment.
  // (The kernel puts mappings of whole huge pages at 2 MiB boundaries
  // itself; this length is not one, so the trim is what aligns.)
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t spare = kHugePageBytes - page;
  if (region == 0 || region > SIZE_MAX - spare) return nullptr;
  const size_t mapped = region + spare;
  void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(start);
  const uintptr_t aligned = (at + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  const size_t head = aligned - at;
  const size_t tail = mapped - head - region;
  if (head > 0) munmap(start, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + region), tail);
  auto* made = reinterpret_cast<void*>(aligned);
  (void)hugePageAdvice.load()(made, region);  // refused: ordinary pages
  return made;
}

void unmapLargeRegion(void* start, size_t bytes) {
  if (start != nullptr) munmap(start, regionBytes(bytes));
}

void assignBytes(ByteBuffer& buffer, const void* bytes, size_t length) {
  buffer.clear();  // nothing to keep when it grows
  appendBytes(buffer, bytes, length);
}

void reserveBytes(ByteBuffer& buffer, size_t capacity) {
  if (capacity <= buffer.capacity()) return;
  const size_t held = buffer.size();
  ByteBuffer grown;
  grown.reserve(capacity);
  grown.resize(held);  // default-initialised: the copy below is the only write
  if (held > 0) std::memcpy(grown.data(), buffer.data(), held);
  buffer.swap(grown);
}

void appendBytes(ByteBuffer& buffer, const void* bytes, size_t length) {
  if (length == 0) return;
  const size_t at = buffer.size();
  if (buffer.capacity() - at < length) reserveBytes(buffer, std::max(at + length, 2 * buffer.capacity()));
  buffer.resize(at + length);
  std::memcpy(buffer.data() + at, bytes, length);
}

}  // namespace ot
