// Test helper: how many descriptors the process holds, read from
// /proc/self/fd, so a test can show it leaves none open. Call it while no
// other thread of the test opens or closes descriptors.
#pragma once

#include "runtime/testing/directory_entries.h"

namespace ot::testing {

// The number of open descriptors, or -1 when /proc/self/fd cannot be read.
inline int openDescriptorCount() {
  const int count = directoryEntryCount("/proc/self/fd");
  return count < 0 ? -1 : count - 1;  // the directory's own descriptor
}

}  // namespace ot::testing
