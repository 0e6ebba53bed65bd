/*
 * Pins the option helpers to exact values, including the unvalidated digit arithmetic, empty host
 * pieces and the environment fallbacks. The environment tests set OTWATCH_PAGE and
 * OTWATCH_SILENCE_S themselves and unset them when done.
 */
#include "monitor/app/monitor_options.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/host_facts.h"

namespace ot {
namespace {

TEST(DecimalValue, ReadsAnyBytesAsDigitsWithoutValidation) {
  // 99999999999 less 23 times 2^32 is 1215752191 before the 16-bit cut. The NUL byte adds (0 - 48)
  // mod 256 = 208.
  const std::pair<std::string, uint16_t> cases[] = {
      {"7480", 7480}, {"80x", 872},  {"1000x", 10072}, {"70000", 4464}, {"1:2", 202},
      {"", 0},        {"65535", 65535}, {"65536", 0},  {" 1", 2401},    // a space adds 240
      {"99999999999", static_cast<uint16_t>(1215752191u)},                // mod 2^32, then 2^16
      {std::string("1\0" "2", 3), (1 * 10 + 208) * 10 + 2},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(decimalValue(text), value) << text;
}

TEST(AppendHostPieces, KeepsEmptyPiecesButNoTrailingOne) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"gpu1,gpu2:9000", {"gpu1", "gpu2:9000"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"", {}},
      {" a , b", {" a ", " b"}},
  };
  for (const auto& [value, pieces] : cases) {
    // The list starts with an entry that must survive, which shows the pieces are appended; that
    // entry is erased before comparing.
    std::vector<std::string> hosts = {"before"};
    appendHostPieces(hosts, value);
    hosts.erase(hosts.begin());
    EXPECT_EQ(hosts, pieces) << value;
  }
}

TEST(HostAndPort, TakesThePortAfterTheFirstColon) {
  EXPECT_EQ(hostAndPort("gpu1").host, "gpu1");
  // With no colon the port is the daemon port, 7227.
  EXPECT_EQ(hostAndPort("gpu1").port, 7227);
  EXPECT_EQ(hostAndPort("gpu2:9000").port, 9000);
  // Empty text after the colon reads as 0. Only the first colon splits, so "1:2" is the port text.
  EXPECT_EQ(hostAndPort("h:").port, 0);
  EXPECT_EQ(hostAndPort("h:1:2").host, "h");
  EXPECT_EQ(hostAndPort("h:1:2").port, 202);
  EXPECT_EQ(hostAndPort("").host, "");
  EXPECT_EQ(hostAndPort("").port, 7227);
}

std::optional<MonitorOptions> parse(std::vector<std::string> arguments) {
  // parseMonitorArguments skips arguments[0], so a program name goes first.
  arguments.insert(arguments.begin(), "otwatch");
  return parseMonitorArguments(arguments);
}

TEST(ParseMonitorArguments, RefusesAnythingButTheFourOptionsWithValues) {
  // "--help" after a complete pair is a name with no value. "-Port" is refused because names match
  // exactly.
  const std::vector<std::vector<std::string>> refused = {
      {"-h"}, {"--help"}, {"-port"}, {"-port", "8000", "-trace"}, {"-Port", "1"}, {"x", "1"},
      {"-at", "a", "-pool"}, {"-port", "1", "--help"},
  };
  for (const auto& arguments : refused) {
    EXPECT_FALSE(parse(arguments)) << ::testing::PrintToString(arguments);
  }
}

TEST(ParseMonitorArguments, TakesTheLastValueAndEveryHostList) {
  std::optional<MonitorOptions> options = parse({});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->pagePort, 7480);
  EXPECT_EQ(options->tracePort, 7482);
  EXPECT_EQ(options->pool, "");
  EXPECT_TRUE(options->hosts.empty());

  // The final -port replaces "1000x", and both -at lists accumulate, keeping the repeated gpu1.
  options = parse({"-port", "1000x", "-at", "gpu1,gpu2:9000", "-pool", " lab ", "-trace", "9",
                   "-at", "gpu1", "-port", "8000"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->pagePort, 8000);
  EXPECT_EQ(options->tracePort, 9);
  EXPECT_EQ(options->pool, " lab ");
  EXPECT_EQ(options->hosts, (std::vector<std::string>{"gpu1", "gpu2:9000", "gpu1"}));
}

TEST(MonitorPagePath, IsOtwatchPageOrThePageBesideTheExecutable) {
  const std::string executable = executablePath().value_or("");
  // With no '/', rfind gives npos, and npos + 1 is 0, which leaves just "otwatch.html".
  const std::string beside = executable.substr(0, executable.rfind('/') + 1) + "otwatch.html";
  unsetenv("OTWATCH_PAGE");
  EXPECT_EQ(monitorPagePath(), beside);
  setenv("OTWATCH_PAGE", "/tmp/elsewhere.html", 1);
  EXPECT_EQ(monitorPagePath(), "/tmp/elsewhere.html");
  // An empty OTWATCH_PAGE falls back as if unset.
  setenv("OTWATCH_PAGE", "", 1);
  EXPECT_EQ(monitorPagePath(), beside);
  setenv("OTWATCH_PAGE", std::string(4096, 'p').c_str(), 1);  // too long: as if unset
  EXPECT_EQ(monitorPagePath(), beside);
  unsetenv("OTWATCH_PAGE");
}

// Whole seconds from 1 to 3600; anything else is the 60 s default.
TEST(AnnouncedSilence, IsOtwatchSilenceInSecondsWithinItsRange) {
  unsetenv("OTWATCH_SILENCE_S");
  EXPECT_EQ(announcedSilenceMicros(), 60'000'000);
  // "0" and "3601" are digits but out of range. "-5" and "10s" fail the digit test, and the
  // twenty-digit text is longer than four characters.
  const std::pair<const char*, int64_t> cases[] = {
      {"8", 8'000'000}, {"1", 1'000'000}, {"3600", 3'600'000'000}, {"0", 60'000'000}, {"3601", 60'000'000},
      {"", 60'000'000}, {"-5", 60'000'000}, {"10s", 60'000'000}, {"99999999999999999999", 60'000'000}};
  for (const auto& [text, micros] : cases) {
    setenv("OTWATCH_SILENCE_S", text, 1);
    EXPECT_EQ(announcedSilenceMicros(), micros) << "'" << text << "'";
  }
  // Cleared so that later tests see the 60 s default.
  unsetenv("OTWATCH_SILENCE_S");
}

}  // namespace
}  // namespace ot
