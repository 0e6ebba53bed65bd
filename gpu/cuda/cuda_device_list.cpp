#include "gpu/cuda/cuda_device_list.h"

#include <limits>

namespace ot {

bool cudaDeviceListed(std::string_view text, int32_t device) {
  constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    int64_t value = 0;  // saturates above kLargest: such a number names nothing
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value > kLargest ? value : value * 10 + (text[i] - '0');
    }
    if (value <= kLargest && value == device) return true;
  }
  return false;
}

}  // namespace ot
