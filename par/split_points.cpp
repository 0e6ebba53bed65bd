#include "par/split_points.h"

namespace ot {
namespace {
__extension__ typedef __int128 Int128;  // the product of two 64-bit values
}  // namespace

int64_t splitPoint(int64_t lo, int64_t items, int64_t j, int64_t parts, int parity) {
  int64_t product = 0;
  int64_t offset = 0;
  if (__builtin_mul_overflow(items, j, &product)) {
    offset = static_cast<int64_t>(static_cast<Int128>(items) * j / parts);
  } else {
    offset = product / parts;
  }
  int64_t boundary = lo + offset;
  bool inner = j > 0 && j < parts;
  if (inner && parity >= 0 && ((boundary ^ parity) & 1) != 0) boundary += 1;
  return boundary;
}

}  // namespace ot
