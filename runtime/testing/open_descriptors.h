// Test helper: how many descriptors the process holds, read from
// /proc/self/fd, so a test can show it leaves none open. Call it while no
// other thread of the test opens or closes descriptors.
#pragma once

#include <dirent.h>

namespace ot::testing {

// The number of open descriptors, or -1 when /proc/self/fd cannot be read.
inline int openDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace ot::testing
