#include "par/system_memory.h"

#include <sys/sysinfo.h>

#include <optional>
#include <string>

#include "runtime/base/files.h"

namespace ot {
namespace {

// The kB figure on the line that starts with `key`, in bytes.
std::optional<uint64_t> meminfoField(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    uint64_t kilobytes = 0;
    bool digits = false;
    for (char c : line.substr(key.size())) {
      if (c >= '0' && c <= '9') {
        if (kilobytes > UINT64_MAX / 10 / 1024) return std::nullopt;
        kilobytes = kilobytes * 10 + static_cast<uint64_t>(c - '0');
        digits = true;
      } else if (digits) {
        break;
      }
    }
    if (!digits) return std::nullopt;
    return kilobytes * 1024;
  }
  return std::nullopt;
}

}  // namespace

bool parseMeminfo(std::string_view text, uint64_t& totalOut, uint64_t& freeOut) {
  totalOut = 0;
  freeOut = 0;
  std::optional<uint64_t> total = meminfoField(text, "MemTotal:");
  std::optional<uint64_t> available = meminfoField(text, "MemAvailable:");
  if (!total || !available) return false;
  totalOut = *total;
  freeOut = *available;
  return true;
}

void systemMemory(uint64_t& totalOut, uint64_t& freeOut) {
  std::optional<std::string> meminfo = filesReadText("/proc/meminfo");
  if (meminfo && parseMeminfo(*meminfo, totalOut, freeOut)) return;
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return;
  totalOut = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  freeOut = static_cast<uint64_t>(info.freeram + info.bufferram) * info.mem_unit;
}

}  // namespace ot
