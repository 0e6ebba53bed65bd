#include "runtime/base/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/base/file_descriptors.h"
#include "runtime/base/files_read_into.h"
#include "runtime/base/log.h"

namespace ot {

namespace {

bool writeAllToDescriptor(int descriptor, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    int64_t n = writeFile(descriptor, bytes, length);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::vector<uint8_t>> filesRead(std::string_view path) {
  return filesReadInto<std::vector<uint8_t>>(path);
}

std::optional<std::string> filesReadText(std::string_view path) {
  return filesReadInto<std::string>(path);
}

bool filesWrite(std::string_view path, std::span<const uint8_t> bytes) {
  int descriptor = openFile(path, "wb");
  if (descriptor < 0) return false;
  bool written = writeAllToDescriptor(descriptor, bytes.data(), bytes.size());
  closeFile(descriptor);
  return written;
}

bool filesWrite(std::string_view path, std::string_view text) {
  return filesWrite(path, bytesOf(text));
}

bool filesWriteAtomic(std::string_view path, std::span<const uint8_t> bytes) {
  std::string target = systemPath(path);
  if (target.empty()) return false;
  std::string temporary = target + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(::gettid());
  // The name is this thread's alone among live processes; one left by a
  // process that died during its save is simply overwritten.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat old;
  bool ok = (::stat(target.c_str(), &old) != 0 || ::fchmod(fd, old.st_mode & 07777) == 0) &&
            writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) {
    // Make the rename itself durable; the new file is in place either way.
    int dirFd = ::open(parentDirectory(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return true;
  }
  ::unlink(temporary.c_str());
  return false;
}

bool filesWriteAtomic(std::string_view path, std::string_view text) {
  return filesWriteAtomic(path, bytesOf(text));
}

bool filesCreateDirectory(std::string_view path) {
  if (path.empty()) return false;
  createDirectory(path);
  return filesExists(path);
}

bool filesExists(std::string_view path) { return pathExists(path); }

}  // namespace ot
