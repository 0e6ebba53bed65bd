#include "runtime/base/secure_random.h"

#include <cerrno>
#include <sys/random.h>

namespace ot {

bool secureRandom(void* buffer, size_t length) {
  char* next = static_cast<char*>(buffer);
  while (length > 0) {
    // Large requests may come back short or be interrupted: go on.
    ssize_t n = ::getrandom(next, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ot
