// Test helper: a process's resident memory from /proc (statm's second
// figure, in pages). Any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/testing/sanitizers.h"

namespace ot::testing {

// Under the race detector every byte written costs shadow memory as well,
// and its own bookkeeping grows with each thread; under the address checker
// freed memory stays resident in its quarantine, so the figure grows with
// what was ever allocated, and by how much depends on timing. Resident
// figures then say little about what the code under test holds.
#if defined(OT_THREAD_SANITIZER) || defined(OT_ADDRESS_SANITIZER)
inline constexpr bool kResidentFiguresTell = false;
#else
inline constexpr bool kResidentFiguresTell = true;
#endif

// This process's (pid 0) or another's resident bytes; -1 when unreadable.
inline int64_t residentBytes(pid_t pid = 0) {
  const std::string path = pid == 0 ? "/proc/self/statm" : "/proc/" + std::to_string(pid) + "/statm";
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen(path.c_str(), "r");
  if (statm == nullptr) return -1;
  int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

}  // namespace ot::testing
