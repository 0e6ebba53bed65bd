#include "runtime/testing/allocation_watch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> largest{0};
std::atomic<uint64_t> total{0};
}  // namespace

// The replacement pair below allocates with malloc and frees with free; the
// compiler cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  total.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace ot::testing {

void resetAllocationWatch() {
  largest.store(0, std::memory_order_relaxed);
  total.store(0, std::memory_order_relaxed);
}

size_t largestAllocation() { return largest.load(std::memory_order_relaxed); }

uint64_t allocatedBytes() { return total.load(std::memory_order_relaxed); }

}  // namespace ot::testing
