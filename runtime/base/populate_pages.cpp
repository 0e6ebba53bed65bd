/*
 * Has the kernel make a range resident in one madvise call.
 */
#include "runtime/base/populate_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ot {

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack the name
#endif

}  // namespace

bool populatePages(void* start, size_t length) {
  // Nothing to populate, and madvise is not called.
  if (length == 0) return true;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start; the kernel rounds the length up to whole pages itself.
  const auto first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(start) + length;
  return madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
}

}  // namespace ot
