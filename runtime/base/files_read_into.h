// Whole-file reading into a byte buffer of the caller's type: what
// filesRead and filesReadText share. A buffer is anything with resize(n),
// size() and data() over bytes; the reading itself goes through a callable,
// so a test can walk the sizes of a file of gigabytes without moving them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/base/file_descriptors.h"
#include "runtime/base/files.h"

namespace ot {

namespace files_detail {

// Reads a whole file into buffer through readSome(into, count), which
// answers like one read of the system: bytes read, 0 at the end, -1 on an
// error. The buffer starts at the file's expected size + 1, so a file that
// does not change is read without growing, and doubles when full; its
// capacity is kept in 64 bits and stops at kFileBytesMax, where one more
// byte means too large.
template <class Buffer, class ReadSome>
bool readWhole(ReadSome&& readSome, uint64_t expectedSize, Buffer& buffer) {
  uint64_t capacity = std::min<uint64_t>(expectedSize > 0 ? expectedSize + 1 : 4096, kFileBytesMax);
  buffer.resize(capacity);
  uint64_t length = 0;
  for (;;) {
    if (length == buffer.size()) {
      if (length == kFileBytesMax) {
        char probe;
        int64_t more = readSome(&probe, size_t{1});
        if (more != 0) return false;
        break;
      }
      buffer.resize(std::min<uint64_t>(length * 2, kFileBytesMax));
    }
    int64_t n = readSome(buffer.data() + length, static_cast<size_t>(buffer.size() - length));
    if (n < 0) return false;
    if (n == 0) break;
    length += static_cast<uint64_t>(n);
  }
  buffer.resize(length);
  return true;
}

}  // namespace files_detail

// Every byte of the file in a Buffer; none when it cannot be opened, a read
// fails or it holds more than kFileBytesMax bytes.
template <class Buffer>
std::optional<Buffer> filesReadInto(std::string_view path) {
  int descriptor = openFile(path, "rb");
  if (descriptor < 0) return std::nullopt;
  int64_t size = openFileSize(descriptor);
  std::optional<Buffer> buffer;
  if (size <= static_cast<int64_t>(kFileBytesMax)) {  // larger files fail at once
    buffer.emplace();
    auto readSome = [descriptor](void* into, size_t count) { return readFile(descriptor, into, count); };
    if (!files_detail::readWhole(readSome, size > 0 ? static_cast<uint64_t>(size) : 0, *buffer)) {
      buffer.reset();
    }
  }
  closeFile(descriptor);
  return buffer;
}

}  // namespace ot
