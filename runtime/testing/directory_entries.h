// Test helper: how many entries a directory holds (those not beginning
// with '.'), for the counts /proc shows of the process: its descriptors,
// its threads.
#pragma once

#include <dirent.h>

namespace ot::testing {

// The number of entries, or -1 when the directory cannot be read.
inline int directoryEntryCount(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace ot::testing
