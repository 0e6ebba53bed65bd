// Memory for large private buffers (2 MiB and up): a region of their own,
// mapped private and anonymous in whole pages of the system's size, so that
// what a budget counts for a buffer is exactly what it takes
// (largeBufferFootprint) and a buffer freed leaves the process at once,
// whatever the heap's own thresholds.
//
// On small pages, advised nothing: these buffers are mostly taken fresh and
// written once (the slice cache's stores, copies of arriving arrays), and
// on a virtual machine whose host takes back free 2 MiB blocks a cold huge
// page costs more to touch than 512 small ones (measured: 300-700 MB/s for
// huge pages against 2.6-3.5 GB/s for small ones).
//
// Not for: memory shared between processes, or a buffer that grows byte by
// byte from small (each growth past 2 MiB maps a new region). Any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ot {

// A buffer this long or longer goes into a region of its own.
inline constexpr size_t kLargeBufferBytes = size_t{2} << 20;

// The system's page size, in bytes.
size_t largeBufferPageBytes();

// The memory a buffer of `bytes` takes: its length under kLargeBufferBytes,
// else the length rounded up to whole pages (SIZE_MAX, more than any
// budget, where that rounding would wrap around).
inline size_t largeBufferFootprint(size_t bytes) {
  if (bytes < kLargeBufferBytes) return bytes;
  const size_t page = largeBufferPageBytes();
  if (bytes > SIZE_MAX - (page - 1)) return SIZE_MAX;
  return (bytes + page - 1) & ~(page - 1);
}

// A region of `bytes` rounded up to whole pages (at least one), none of it
// resident yet, reading as zeros; none when the address space or the
// system's memory is short, or the length cannot be rounded.
void* mapLargeRegion(size_t bytes);
// Gives back the whole region mapLargeRegion(bytes) made at `start`.
void unmapLargeRegion(void* start, size_t bytes);

// An allocator that puts an allocation of kLargeBufferBytes or more into a
// region of its own (mapLargeRegion) and a smaller one on the heap. Every
// instance is alike, so containers move their memory between them freely.
// It default-initialises what a container makes without a value, so fresh
// memory is written once, by what fills it.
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
//
// NOT A ZEROING VECTOR. resize(), and a length given to the constructor,
// leave the bytes they add unwritten: they read as whatever the memory
// held, zeros only where it is fresh. A buffer that is reused (cleared and
// grown again, handed from one user to the next) shows its earlier bytes
// there. Whoever grows one writes every byte it adds before any is read or
// sent (as assignBytes and appendBytes do), or hands on only what it wrote;
// a value given to resize or the constructor is written as usual.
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
