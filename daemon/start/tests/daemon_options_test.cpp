// otd's command line as a table: values taken whatever they are, an option
// given last ignored, the last occurrence winning, ports and megabytes from
// every digit, the nimby window's exact form, and -h against a bad -nimby
// in both orders.
#include "daemon/start/daemon_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ot {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  ParsedOptions::Outcome outcome = ParsedOptions::kServe;
  uint16_t port = kDaemonPort;
  std::string pool;
  bool advertise = true;
  int64_t cacheMegabytes = 0;
  bool nimbySet = false;
  int32_t nimbyStart = 0;
  int32_t nimbyEnd = 0;
  std::string badNimby;
};

class DaemonOptionsTable : public ::testing::TestWithParam<Case> {};

TEST_P(DaemonOptionsTable, Reads) {
  const Case& c = GetParam();
  ParsedOptions parsed = parseDaemonOptions(c.arguments);
  EXPECT_EQ(parsed.outcome, c.outcome);
  EXPECT_EQ(parsed.badNimby, c.badNimby);
  if (c.outcome != ParsedOptions::kServe) return;
  const DaemonOptions& o = parsed.options;
  EXPECT_EQ(o.port, c.port);
  EXPECT_EQ(o.pool, c.pool);
  EXPECT_EQ(o.advertise, c.advertise);
  EXPECT_EQ(o.cacheMegabytes, c.cacheMegabytes);
  EXPECT_EQ(o.nimby.nimbySet, c.nimbySet);
  EXPECT_EQ(o.nimby.nimbyStart, c.nimbyStart);
  EXPECT_EQ(o.nimby.nimbyEnd, c.nimbyEnd);
}

Case serve(const char* name, std::vector<std::string> arguments) {
  Case c;
  c.name = name;
  c.arguments = std::move(arguments);
  return c;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  auto add = [&](Case c, auto&& change) {
    change(c);
    all.push_back(c);
  };
  auto nimby = [&](const char* name, const char* value, int32_t start, int32_t end) {
    add(serve(name, {"-nimby", value}), [&](Case& c) {
      c.nimbySet = true;
      c.nimbyStart = start;
      c.nimbyEnd = end;
    });
  };
  auto badNimby = [&](const char* name, std::vector<std::string> arguments, const char* value) {
    add(serve(name, std::move(arguments)), [&](Case& c) {
      c.outcome = ParsedOptions::kBadNimby;
      c.badNimby = value;
    });
  };

  add(serve("nothing", {}), [](Case&) {});
  add(serve("port_70000_wraps", {"-port", "70000"}), [](Case& c) { c.port = 4464; });
  add(serve("port_80a", {"-port", "80a"}), [](Case& c) { c.port = 849; });
  add(serve("port_empty", {"-port", ""}), [](Case& c) { c.port = 0; });
  add(serve("port_last_is_ignored", {"-port"}), [](Case&) {});
  add(serve("last_port_wins", {"-port", "1", "-port", "2"}), [](Case& c) { c.port = 2; });
  add(serve("cache_2g", {"-cache", "2g"}), [](Case& c) { c.cacheMegabytes = 2; });
  add(serve("cache_abc_is_automatic", {"-cache", "abc"}), [](Case&) {});
  add(serve("cache_0_is_automatic", {"-cache", "0"}), [](Case&) {});
  add(serve("cache_overflow_saturates", {"-cache", "99999999999999999999999"}),
      [](Case& c) { c.cacheMegabytes = INT64_MAX; });
  add(serve("pool_takes_the_next_word", {"-pool", "-no-mdns"}),
      [](Case& c) { c.pool = "-no-mdns"; });
  add(serve("no_mdns", {"-no-mdns"}), [](Case& c) { c.advertise = false; });
  add(serve("pool_last_is_ignored", {"-no-mdns", "-pool"}), [](Case& c) { c.advertise = false; });
  add(serve("other_words_ignored", {"serve", "-x", "-pool", "lab"}), [](Case& c) { c.pool = "lab"; });
  add(serve("help", {"-h"}), [](Case& c) { c.outcome = ParsedOptions::kUsage; });
  add(serve("long_help", {"--help", "-nimby", "bad"}), [](Case& c) { c.outcome = ParsedOptions::kUsage; });
  add(serve("help_before_a_bad_nimby", {"-h", "-nimby", "25:00-06:00"}),
      [](Case& c) { c.outcome = ParsedOptions::kUsage; });
  badNimby("bad_nimby_before_help", {"-nimby", "25:00-06:00", "-h"}, "25:00-06:00");
  nimby("nimby_across_midnight", "22:00-06:00", 1320, 360);
  nimby("nimby_dashes_and_colons_swap", "08-00:17-00", 480, 1020);
  nimby("nimby_three_digit_hour", "008:5-17:30", 485, 1050);
  nimby("nimby_never_entered", "08:00-08:00", 480, 480);
  nimby("nimby_empty_numbers_are_0", "::-00000000", 0, 0);
  badNimby("nimby_10_bytes", {"-nimby", "8:00-17:00"}, "8:00-17:00");
  badNimby("nimby_minute_60", {"-nimby", "08:60-09:00"}, "08:60-09:00");
  badNimby("nimby_hour_24", {"-nimby", "08:00-24:00"}, "08:00-24:00");
  badNimby("nimby_fourth_separator", {"-nimby", "0:0:0:0:000"}, "0:0:0:0:000");
  badNimby("nimby_two_separators", {"-nimby", "0800-17:000"}, "0800-17:000");
  badNimby("nimby_other_byte", {"-nimby", "08:00 17:00"}, "08:00 17:00");
  badNimby("nimby_empty", {"-nimby", ""}, "");
  add(serve("nimby_last_is_ignored", {"-nimby"}), [](Case&) {});
  return all;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, DaemonOptionsTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonUsage, IsTheLineAsUsersKnowIt) {
  EXPECT_EQ(kDaemonUsage,
            "otd [-port N] [-nimby hh:mm-hh:mm] [-pool NAME] [-no-mdns] [-cache MB]   serve this "
            "machine's GPUs to par programs (OT_PAR_SECRET, OT_PAR_REPORT)\n");
}

}  // namespace
}  // namespace ot
