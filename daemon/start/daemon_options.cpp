#include "daemon/start/daemon_options.h"

#include <array>

#include "daemon/stores/megabytes.h"

namespace ot {

uint16_t portFromDigits(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    value = value * 10u + static_cast<uint8_t>(static_cast<uint8_t>(c) - '0');
  }
  return static_cast<uint16_t>(value);
}

bool parseNimbyWindow(std::string_view text, NimbyWindow& window) {
  if (text.size() != 11) return false;
  std::array<int32_t, 4> numbers{};
  size_t closed = 0;
  int32_t current = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      current = current * 10 + (c - '0');  // at most 8 digits: no overflow
    } else if ((c == ':' || c == '-') && closed < 3) {
      numbers[closed++] = current;
      current = 0;
    } else {
      return false;
    }
  }
  if (closed != 3) return false;
  numbers[3] = current;
  if (numbers[0] > 23 || numbers[2] > 23 || numbers[1] > 59 || numbers[3] > 59) return false;
  window.nimbySet = true;
  window.nimbyStart = numbers[0] * 60 + numbers[1];
  window.nimbyEnd = numbers[2] * 60 + numbers[3];
  return true;
}

ParsedOptions parseDaemonOptions(std::span<const std::string> arguments) {
  ParsedOptions parsed;
  DaemonOptions& options = parsed.options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (hasValue && option == "-port") {
      options.port = portFromDigits(arguments[++i]);
    } else if (hasValue && option == "-nimby") {
      const std::string& value = arguments[++i];
      if (!parseNimbyWindow(value, options.nimby)) {
        parsed.outcome = ParsedOptions::kBadNimby;
        parsed.badNimby = value;
        return parsed;
      }
    } else if (hasValue && option == "-pool") {
      options.pool = arguments[++i];
    } else if (hasValue && option == "-cache") {
      options.cacheMegabytes = megabytesFromDigits(arguments[++i]);
    } else if (option == "-no-mdns") {
      options.advertise = false;
    } else if (option == "-h" || option == "--help") {
      parsed.outcome = ParsedOptions::kUsage;
      return parsed;
    }
  }
  return parsed;
}

}  // namespace ot
