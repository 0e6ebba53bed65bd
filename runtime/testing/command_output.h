// Test helper: what a shell command writes to its standard output (used to
// cross-check against the openssl command line). One thread.
#pragma once

#include <cstdio>
#include <string>

namespace ot::testing {

inline std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace ot::testing
