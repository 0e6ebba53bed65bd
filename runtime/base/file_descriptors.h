// The process-wide table of numbered file descriptors (3 to 66) that
// whole-file reading and writing stand on, and the small calls on paths.
// Callable from any thread: a slot is claimed with one compare-and-swap, so
// two threads opening at once never share a slot; no lock is taken.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ot {

inline constexpr int kDescriptorSlots = 64;
inline constexpr int kFirstDescriptor = 3;  // 0, 1 and 2 stay outside the table

// A path as the system takes it: cut at its first NUL byte.
std::string systemPath(std::string_view path);

// The directory part of a system path: "." when it has no "/", "/" for a
// name in the root.
std::string parentDirectory(const std::string& path);

// 64 slots, each empty or holding one open file of the system. The process
// uses the one instance behind processDescriptors(); tests may build their own.
class DescriptorTable {
 public:
  DescriptorTable();
  ~DescriptorTable();  // closes every file still open
  DescriptorTable(const DescriptorTable&) = delete;
  DescriptorTable& operator=(const DescriptorTable&) = delete;

  // Mode "r" reads an existing file, "w" creates or empties one, "a" opens
  // or creates one positioned at its end; a "+" as second or third letter
  // opens for reading and writing; other later letters ("b") mean nothing.
  // Takes the lowest empty slot. -1 for another first letter, a failed open
  // or a full table (the file is closed again).
  int openFile(std::string_view path, std::string_view mode);
  // Bytes read (0 at the end of the file) or -1 for an invalid or empty
  // descriptor or a read error. One read of the system.
  int64_t readFile(int descriptor, void* buffer, size_t count);
  // Bytes written (possibly fewer than count) or -1. One write of the system.
  int64_t writeFile(int descriptor, const void* buffer, size_t count);
  // Closes the file and empties its slot; an invalid or empty descriptor is
  // left alone.
  void closeFile(int descriptor);
  // The open file's size in bytes (no 2 GiB limit); -1 for an invalid or
  // empty descriptor or a directory.
  int64_t openFileSize(int descriptor) const;

 private:
  int systemHandle(int descriptor) const;  // -1 when invalid or empty

  std::array<std::atomic<int>, kDescriptorSlots> slots_;  // system fd or -1
};

// The process's table, made on first use and never destroyed (threads may
// still use it while the process ends).
DescriptorTable& processDescriptors();

inline int openFile(std::string_view path, std::string_view mode) {
  return processDescriptors().openFile(path, mode);
}
inline int64_t readFile(int descriptor, void* buffer, size_t count) {
  return processDescriptors().readFile(descriptor, buffer, count);
}
inline int64_t writeFile(int descriptor, const void* buffer, size_t count) {
  return processDescriptors().writeFile(descriptor, buffer, count);
}
inline void closeFile(int descriptor) { processDescriptors().closeFile(descriptor); }
inline int64_t openFileSize(int descriptor) { return processDescriptors().openFileSize(descriptor); }

// Size in bytes of the file, or -1 when it cannot be opened for reading, is
// a directory, or is 2 GiB or larger.
int64_t fileSize(std::string_view path);

// True when a file or directory of that name exists.
bool pathExists(std::string_view path);

// 0 when the one directory was made, -1 otherwise (an existing one too).
int createDirectory(std::string_view path);

// True when the last component of the path (what follows the last "/")
// exists with exactly that spelling: "", "." and ".." fall back to
// pathExists; a component holding "*" or "?" is false; otherwise an entry
// of the parent directory must equal it byte for byte.
bool pathExistsExactName(std::string_view path);

}  // namespace ot
