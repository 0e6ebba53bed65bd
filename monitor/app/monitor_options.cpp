/*
 * Turns otwatch's command-line pairs and two environment variables into its settings.
 * parseMonitorArguments walks the arguments as name and value pairs, reading ports with
 * decimalValue and splitting -at values with appendHostPieces. hostAndPort later splits each piece
 * into a host and a port. announcedSilenceMicros and monitorPagePath read the environment and fall
 * back to fixed defaults.
 */
#include "monitor/app/monitor_options.h"

#include <algorithm>

#include "protocol/catalogue.h"
#include "runtime/base/environment.h"
#include "runtime/base/host_facts.h"

namespace ot {

uint16_t decimalValue(std::string_view text) {
  uint32_t value = 0;
  for (const char c : text) {
    // The byte minus 48 is narrowed to uint8_t, so a non-digit wraps into 0 to 255 instead of
    // going negative: ':' adds 10, so "1:2" is (1*10+10)*10+2 = 202.
    value = value * 10 + static_cast<uint8_t>(static_cast<uint8_t>(c) - 48);
  }
  return static_cast<uint16_t>(value);
}

void appendHostPieces(std::vector<std::string>& hosts, std::string_view value) {
  size_t at = 0;
  while (at < value.size()) {
    size_t end = value.find(',', at);
    if (end == std::string_view::npos) end = value.size();
    hosts.emplace_back(value.substr(at, end - at));
    // After the last piece, end is the size and at passes it, which ends the loop. After a
    // trailing comma, at equals the size, so no empty piece is added.
    at = end + 1;
  }
}

HostAndPort hostAndPort(std::string_view piece) {
  const size_t colon = piece.find(':');
  if (colon == std::string_view::npos) return {std::string(piece), kDaemonPort};
  return {std::string(piece.substr(0, colon)), decimalValue(piece.substr(colon + 1))};
}

std::optional<MonitorOptions> parseMonitorArguments(std::span<const std::string> arguments) {
  MonitorOptions options;
  // Starts after the program name and steps over one name and its value each time.
  for (size_t i = 1; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    // A name in the last place has no value: for {"otwatch","-port","8000","-trace"}, i is 3 and
    // i+1 is 4.
    if (i + 1 >= arguments.size()) return std::nullopt;
    const std::string& value = arguments[i + 1];
    if (name == "-port") {
      options.pagePort = decimalValue(value);
    } else if (name == "-trace") {
      options.tracePort = decimalValue(value);
    } else if (name == "-pool") {
      options.pool = value;
    } else if (name == "-at") {
      appendHostPieces(options.hosts, value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int64_t announcedSilenceMicros() {
  const std::string text = environmentVariable("OTWATCH_SILENCE_S");
  int64_t seconds = 0;
  // Four digits at most keeps stoll from overflowing. A sign or a suffix fails the digit test.
  const bool digits = !text.empty() && text.size() <= 4 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) seconds = std::stoll(text);
  return (seconds >= 1 && seconds <= 3600 ? seconds : 60) * 1'000'000;
}

std::string monitorPagePath() {
  std::string named = environmentVariable("OTWATCH_PAGE");
  if (!named.empty()) return named;
  const std::string executable = executablePath().value_or("");
  // Either separator counts. With none, or an empty executable path, the result is the bare
  // "otwatch.html".
  const size_t separator = executable.find_last_of("/\\");
  const std::string directory = separator == std::string::npos ? "" : executable.substr(0, separator + 1);
  return directory + "otwatch.html";
}

}  // namespace ot
