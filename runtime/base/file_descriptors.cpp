#include "runtime/base/file_descriptors.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/base/until_nul.h"

namespace ot {

std::string systemPath(std::string_view path) {
  return std::string(untilNul(path));
}

std::string parentDirectory(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

namespace {

// The open(2) flags of a mode text, or -1 for a mode the table refuses.
int openFlags(std::string_view mode) {
  if (mode.empty()) return -1;
  bool both = mode.substr(1, 2).find('+') != std::string_view::npos;
  switch (mode[0]) {
    case 'r': return both ? O_RDWR : O_RDONLY;
    case 'w': return (both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
  }
}

// st_size of an open system file; -1 when fstat fails or it is a directory.
int64_t systemFileSize(int fd) {
  struct stat facts;
  if (::fstat(fd, &facts) != 0 || S_ISDIR(facts.st_mode)) return -1;
  return facts.st_size;
}

}  // namespace

DescriptorTable::DescriptorTable() {
  for (auto& slot : slots_) slot.store(-1, std::memory_order_relaxed);
}

DescriptorTable::~DescriptorTable() {
  for (auto& slot : slots_) {
    int fd = slot.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

int DescriptorTable::openFile(std::string_view path, std::string_view mode) {
  int flags = openFlags(mode);
  if (flags < 0) return -1;
  // 0666 so that the umask decides, as for any file the user's tools make.
  int fd = ::open(systemPath(path).c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  for (int i = 0; i < kDescriptorSlots; ++i) {
    int empty = -1;
    if (slots_[i].compare_exchange_strong(empty, fd)) return i + kFirstDescriptor;
  }
  ::close(fd);
  return -1;
}

int DescriptorTable::systemHandle(int descriptor) const {
  int slot = descriptor - kFirstDescriptor;
  if (slot < 0 || slot >= kDescriptorSlots) return -1;
  return slots_[slot].load();
}

int64_t DescriptorTable::readFile(int descriptor, void* buffer, size_t count) {
  int fd = systemHandle(descriptor);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t DescriptorTable::writeFile(int descriptor, const void* buffer, size_t count) {
  int fd = systemHandle(descriptor);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::write(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

void DescriptorTable::closeFile(int descriptor) {
  int slot = descriptor - kFirstDescriptor;
  if (slot < 0 || slot >= kDescriptorSlots) return;
  int fd = slots_[slot].exchange(-1);
  if (fd >= 0) ::close(fd);
}

DescriptorTable& processDescriptors() {
  static DescriptorTable* table = new DescriptorTable;
  return *table;
}

int64_t DescriptorTable::openFileSize(int descriptor) const {
  int fd = systemHandle(descriptor);
  return fd < 0 ? -1 : systemFileSize(fd);
}

int64_t fileSize(std::string_view path) {
  int fd = ::open(systemPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t size = systemFileSize(fd);
  ::close(fd);
  return size >= (int64_t{1} << 31) ? -1 : size;
}

bool pathExists(std::string_view path) {
  struct stat facts;
  return ::stat(systemPath(path).c_str(), &facts) == 0;
}

int createDirectory(std::string_view path) {
  return ::mkdir(systemPath(path).c_str(), 0777) == 0 ? 0 : -1;
}

bool pathExistsExactName(std::string_view path) {
  std::string full = systemPath(path);
  size_t cut = full.rfind('/');
  std::string_view name = cut == std::string::npos ? std::string_view(full)
                                                   : std::string_view(full).substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return pathExists(full);
  if (name.find_first_of("*?") != std::string_view::npos) return false;
  if (!pathExists(full)) return false;
  DIR* directory = ::opendir(parentDirectory(full).c_str());
  if (directory == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(directory)) {
    if (name == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(directory);
  return found;
}

}  // namespace ot
