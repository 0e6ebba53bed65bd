// Memory for large private buffers (2 MiB and up): a region mapped private
// and anonymous, aligned to 2 MiB and advised for transparent huge pages,
// so that where the system backs it with huge pages a fresh buffer costs
// one fault and one zeroing a 2 MiB page instead of one a 4 KiB page
// (about 13 us a 4 KiB page on a paravirtualised guest, where a 256 MiB
// store took a second of faults). Where the kernel has no huge pages or
// will not give them (a setting of "never", none free), the advice is
// refused or ignored and the region is ordinary memory: nothing fails.
//
// What it costs: a region is rounded up to 2 MiB, so a buffer sits up to
// 2 MiB - 1 bytes over its length (largeBufferFootprint says how much a
// budget should count), and a huge page is given back only whole: memory
// is returned when the region is freed, which is always whole, never by
// shrinking. Not for: buffers under 2 MiB (the allocator hands those to the
// heap), memory kept long but touched sparsely (a huge page makes 2 MiB
// resident at its first byte), memory shared between processes or mapped
// twice (shared mappings follow another huge-page setting; these regions
// are private), or a buffer that grows byte by byte from small (each
// growth past 2 MiB maps a new region).
//
// Any thread; the seam (setHugePageAdvice) is for tests and is set while
// no region is being mapped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ot {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;
// A buffer this long or longer goes into a region of its own.
inline constexpr size_t kLargeBufferBytes = kHugePageBytes;

// The memory a buffer of `bytes` takes: its length under kLargeBufferBytes,
// else the length rounded up to a whole 2 MiB (SIZE_MAX, more than any
// budget, where that rounding would wrap around).
constexpr size_t largeBufferFootprint(size_t bytes) {
  if (bytes < kLargeBufferBytes) return bytes;
  if (bytes > SIZE_MAX - (kHugePageBytes - 1)) return SIZE_MAX;
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// A region of `bytes` rounded up to whole 2 MiB pages (at least one), at a
// 2 MiB boundary, none of it resident yet, reading as zeros; none when the
// address space or the system's memory is short, or the length cannot be
// rounded.
void* mapLargeRegion(size_t bytes);
// Gives back the whole region mapLargeRegion(bytes) made at `start`.
void unmapLargeRegion(void* start, size_t bytes);

// Advises the system to back [start, start + length) with huge pages: 0
// when it takes the advice, else -1 (errno says why). The default is
// madvise(MADV_HUGEPAGE); a test puts one that refuses in its place.
using HugePageAdvice = int (*)(void* start, size_t length);
// Puts `advice` in place (nullptr: the default) and returns the one before.
HugePageAdvice setHugePageAdvice(HugePageAdvice advice);

// An allocator that puts an allocation of kLargeBufferBytes or more into a
// region of its own (mapLargeRegion) and a smaller one on the heap. Every
// instance is alike, so containers move their memory between them freely.
// It default-initialises what a container makes without a value: a vector
// grown by resize, or made with a length, holds unspecified bytes in its
// new part, not zeros, so fresh memory is written once, by what fills it.
template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = count * sizeof(T);
    if (bytes < kLargeBufferBytes) return static_cast<T*>(::operator new(bytes));
    void* region = mapLargeRegion(bytes);
    if (region == nullptr) throw std::bad_alloc();  // as the heap's own would
    return static_cast<T*>(region);
  }
  void deallocate(T* start, size_t count) noexcept {
    const size_t bytes = count * sizeof(T);
    if (bytes < kLargeBufferBytes) {
      ::operator delete(start);
    } else {
      unmapLargeRegion(start, bytes);
    }
  }
  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes where a large buffer is written fresh: a std::vector whose memory,
// from 2 MiB on, is a region of its own.
using ByteBuffer = std::vector<uint8_t, LargeBufferAllocator<uint8_t>>;

// The bytes in place of the buffer's, and after them: copied whole (a
// vector's own assign and insert go element by element with an allocator
// of their own). Growth keeps what the buffer held, in memory of the
// length asked for, or twice the old capacity when that is more.
void assignBytes(ByteBuffer& buffer, const void* bytes, size_t length);
void appendBytes(ByteBuffer& buffer, const void* bytes, size_t length);
// Capacity for at least `capacity` bytes, what it holds copied whole.
void reserveBytes(ByteBuffer& buffer, size_t capacity);

// The same bytes as a plain vector's, whatever memory either holds them in.
inline bool operator==(const ByteBuffer& bytes, const std::vector<uint8_t>& other) {
  return std::equal(bytes.begin(), bytes.end(), other.begin(), other.end());
}

}  // namespace ot
