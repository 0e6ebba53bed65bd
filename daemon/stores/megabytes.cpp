#include "daemon/stores/megabytes.h"

#include "runtime/base/saturating.h"

namespace ot {

int64_t megabytesFromDigits(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') value = saturatingAdd(saturatingMul(value, 10), c - '0');
  }
  return value;
}

int64_t bytesFromMegabytes(int64_t megabytes) { return saturatingMul(megabytes, int64_t{1} << 20); }

}  // namespace ot
