/*
 * Reads the process's arguments, guards standard descriptors and ends the process.
 * processArguments splits the system's NUL-separated record once, in a function-local static, and
 * then returns that same vector.
 */
#include "runtime/base/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "runtime/base/files.h"

namespace ot {

// Each NUL ends one argument and a missing last NUL still ends the record, so empty arguments in
// between are kept: "a\0\0b" gives "a", "", "b".
std::vector<std::string> splitArguments(std::string_view record) {
  std::vector<std::string> arguments;
  while (!record.empty()) {
    size_t end = record.find('\0');
    arguments.emplace_back(record.substr(0, end));
    record.remove_prefix(end == std::string_view::npos ? record.size() : end + 1);
  }
  return arguments;
}

const std::vector<std::string>& processArguments() {
  static const std::vector<std::string> arguments =
      splitArguments(filesReadText("/proc/self/cmdline").value_or(""));
  return arguments;
}

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

void openClosedStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    // Only EBADF proves the number closed; a descriptor that is open, or any other error, is left
    // alone.
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: 0 to 2 are checked in order.
    const int opened = open("/dev/null", O_RDWR);
    if (opened != descriptor && opened >= 0) close(opened);
  }
}

void endProcess(int status) {
  std::fflush(stdout);
  // _exit does not flush stdio buffers, so stdout is flushed first or its buffered lines would be
  // lost.
  _exit(status);
}

}  // namespace ot
