// otd's command line: the options in the order given, each value read by
// the daemon's rules (ports and megabytes take every digit they find, the
// nimby window wants exactly hh:mm-hh:mm). Pure functions; the main thread
// calls them once at start-up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "daemon/state/nimby_window.h"
#include "protocol/catalogue.h"

namespace ot {

inline constexpr std::string_view kDaemonUsage =
    "otd [-port N] [-nimby hh:mm-hh:mm] [-pool NAME] [-no-mdns] [-cache MB]   serve this "
    "machine's GPUs to par programs (OT_PAR_SECRET, OT_PAR_REPORT)\n";

struct DaemonOptions {
  uint16_t port = kDaemonPort;
  std::string pool;           // the pool name the mDNS answers carry; "" for none
  bool advertise = true;      // -no-mdns clears it
  int64_t cacheMegabytes = 0; // 0: half the first GPU's memory
  NimbyWindow nimby;
};

struct ParsedOptions {
  enum Outcome {
    kServe,     // start the daemon with `options`
    kUsage,     // -h or --help: print the usage line, exit 0
    kBadNimby,  // print the nimby line with `badNimby`, exit 1
  } outcome = kServe;
  DaemonOptions options;
  std::string badNimby;  // the -nimby value that was refused
};

// Reads the arguments after the program's name, left to right. An option
// that takes a value takes the next argument whatever it is ("-pool
// -no-mdns" names the pool "-no-mdns"); one given last has no value and is
// ignored; a later one overrides an earlier one; other arguments are
// ignored. -h, --help and a bad -nimby value end the reading where they
// stand.
ParsedOptions parseDaemonOptions(std::span<const std::string> arguments);

// -port: every byte counts as a decimal digit, (byte - '0') mod 256, in
// 32-bit arithmetic that wraps, cut to the low 16 bits ("70000" is 4464,
// "80a" is 849, "" is 0).
uint16_t portFromDigits(std::string_view text);

// -nimby: exactly 11 bytes of four numbers split by three of ':' or '-' in
// any places (an empty number is 0), hours at most 23, minutes at most 59.
// False, leaving the window unset, otherwise.
bool parseNimbyWindow(std::string_view text, NimbyWindow& window);

}  // namespace ot
