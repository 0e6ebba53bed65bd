// Benchmark helper: what the kernel counts for a running process, read
// from /proc: its minor page faults so far (stat's tenth field, the count
// getrusage gives a process as ru_minflt: every thread's), its resident
// high-water mark (status' VmHWM) and the daemon's slice cache figures from
// its last "cache holds" line. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace ot::testing {

// The process's minor faults so far; -1 when unreadable.
inline int64_t minorFaults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // The name, in parentheses, may hold spaces; fields count from after it:
  // state is the third field, minflt the tenth.
  const size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 10; ++field) fields >> skipped;
  long long faults = -1;
  fields >> faults;
  return fields ? faults : -1;
}

// The process's largest resident memory so far, in bytes; -1 when unreadable.
inline int64_t residentHighWater(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    long long kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %lld kB", &kib) == 1) return kib * 1024;
  }
  return -1;
}

// What the slice cache held at the daemon's last block, in MB, and its
// capacity, from its output; -1 each when no block reported.
struct CacheFigures {
  int64_t heldMb = -1;
  int64_t capacityMb = -1;
};

inline CacheFigures lastCacheFigures(const std::string& daemonOutput) {
  constexpr const char* kHolds = "cache holds ";
  CacheFigures figures;
  const size_t at = daemonOutput.rfind(kHolds);
  if (at == std::string::npos) return figures;
  long long held = 0;
  long long capacity = 0;
  if (std::sscanf(daemonOutput.c_str() + at + std::strlen(kHolds), "%lld MB of %lld", &held,
                  &capacity) == 2) {
    figures = {held, capacity};
  }
  return figures;
}

}  // namespace ot::testing
