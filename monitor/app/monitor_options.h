// otwatch's command line and page file: the options as pairs of name and
// value, the port numbers read without validation, the -at host list, and
// where the page is found. Pure functions (the page path reads the
// environment and the executable's path); called by the start-up on the
// main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

inline constexpr std::string_view kMonitorUsage =
    "usage: otwatch [-port N] [-trace N] [-pool NAME] [-at host[:port],...]\n";
inline constexpr uint16_t kDefaultPagePort = 7480;
inline constexpr uint16_t kDefaultTracePort = 7482;

struct MonitorOptions {
  uint16_t pagePort = kDefaultPagePort;  // the feed listens on the next port
  uint16_t tracePort = kDefaultTracePort;
  std::string pool;                      // unchanged, not trimmed
  std::vector<std::string> hosts;        // every -at piece in command-line order
};

// A text read as decimal digits with no validation: each byte adds
// (byte - 48) mod 256 to ten times the value so far, modulo 2^32, and the
// result is taken modulo 65536 ("80x" is 872, "" is 0).
uint16_t decimalValue(std::string_view text);

// Appends the comma-separated pieces of an -at value: empty pieces count,
// a trailing comma adds nothing ("a,,b" gives three, "a," one).
void appendHostPieces(std::vector<std::string>& hosts, std::string_view value);

// An -at piece as a daemon address: the text before its first ":" and the
// port after it by decimalValue; the daemon port when there is no ":".
struct HostAndPort {
  std::string host;
  uint16_t port = 0;
};
HostAndPort hostAndPort(std::string_view piece);

// The arguments after the program's own name (arguments[0]); none for any
// other argument, or for an option with no value after it (the usage line
// is then the answer; there is no help option). A later -port, -trace or
// -pool replaces an earlier one.
std::optional<MonitorOptions> parseMonitorArguments(std::span<const std::string> arguments);

// OTWATCH_SILENCE_S as whole seconds when it is 1 to 3600 in decimal digits,
// else 60, in microseconds: how long an announced daemon that answered
// must have failed every check before a newly announced one may take its
// place.
int64_t announcedSilenceMicros();

// OTWATCH_PAGE when it is not empty, else "otwatch.html" in the executable's
// directory (the path cut after its last "/" or "\").
std::string monitorPagePath();

}  // namespace ot
