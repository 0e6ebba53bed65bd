// otd's start-up as a user meets it, run as a subprocess: every line it
// prints on the way to serving and every exit status (usage, a bad nimby
// window, no GPU, no TLS library, no home, a certificate made, written
// anew, damaged or unwritable, the port taken), the serving line's
// fingerprint against openssl's, its nimby suffixes and the open-daemon
// warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "daemon/testing/otd_process.h"
#include "daemon/testing/scripted_program.h"
#include "runtime/base/files.h"
#include "runtime/net/socket.h"
#include "runtime/testing/command_output.h"
#include "runtime/testing/temporary_directory.h"

namespace ot::otd_startup_test {
namespace {

using testing::OtdProcess;

// The daemon program these runs start: otd over fake GPU workers, which
// needs no device; "no GPU" is OT_TEST_FAKE_GPUS=0 there.
constexpr const char* kProgram = "otd_on_fake_gpus";

const std::string kUsage =
    "otd [-port N] [-nimby hh:mm-hh:mm] [-pool NAME] [-no-mdns] [-cache MB]   serve this "
    "machine's GPUs to par programs (OT_PAR_SECRET, OT_PAR_REPORT)\n";
const std::string kOpenWarning =
    "warning: otd: OT_PAR_SECRET is empty (or longer than 4095 bytes): any program that reaches "
    "this port may use the GPUs";

OtdProcess::Options options(std::vector<std::string> arguments = {},
                            std::vector<std::pair<std::string, std::string>> environment = {},
                            std::vector<std::string> unset = {}) {
  OtdProcess::Options o;
  o.program = kProgram;
  if (!arguments.empty()) o.arguments = std::move(arguments);
  o.environment = std::move(environment);
  o.unset = std::move(unset);
  return o;
}

struct EndingCase {
  const char* name;
  OtdProcess::Options options;
  int status;
  std::string output;
};

class StartupEndings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(StartupEndings, PrintsOneLineAndExits) {
  OtdProcess otd(GetParam().options);
  EXPECT_EQ(otd.runToExit(), GetParam().status);
  EXPECT_EQ(otd.output(), GetParam().output);
}

const std::string kCacheLine = "otd: slice cache 1024 MB\n";

INSTANTIATE_TEST_SUITE_P(
    Otd, StartupEndings,
    ::testing::Values(
        EndingCase{"help", options({"-h"}), 0, kUsage},
        EndingCase{"long_help_after_options", options({"-pool", "lab", "--help", "-nimby", "x"}),
                   0, kUsage},
        EndingCase{"bad_nimby_before_help", options({"-nimby", "25:00-06:00", "-h"}), 1,
                   "otd: -nimby wants hh:mm-hh:mm, not '25:00-06:00'\n"},
        EndingCase{"nimby_of_10_bytes", options({"-nimby", "8:00-17:00"}), 1,
                   "otd: -nimby wants hh:mm-hh:mm, not '8:00-17:00'\n"},
        EndingCase{"no_gpu", options({}, {{"OT_TEST_FAKE_GPUS", "0"}}), 1,
                   "otd: no GPU here to serve\n"},
        EndingCase{"no_home", options({}, {}, {"OTD_HOME", "HOME", "USERPROFILE"}), 1,
                   kCacheLine + "otd: no home directory for the certificate: set OTD_HOME\n"},
        EndingCase{"home_that_cannot_be_written",
                   options({}, {{"OTD_HOME", "/nonexistent/otd-home"}}), 1,
                   kCacheLine + "otd: cannot write a certificate under /nonexistent/otd-home\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy of the program whose RUNPATH (the build's bin/, where the TLS
// library lies) names a directory of the same length that does not exist.
bool copyWithoutTheBuildsRunpath(const std::string& from, const std::string& to) {
  std::optional<std::string> bytes = filesReadText(from);
  if (!bytes) return false;
  const std::string bin = from.substr(0, from.rfind('/'));
  const std::string nowhere = "/" + std::string(bin.size() - 1, 'x');
  size_t replaced = 0;
  for (size_t at = bytes->find(bin + '\0'); at != std::string::npos;
       at = bytes->find(bin + '\0', at + 1)) {
    bytes->replace(at, bin.size(), nowhere);
    ++replaced;
  }
  return replaced > 0 && filesWrite(to, *bytes) && ::chmod(to.c_str(), 0700) == 0;
}

// OT_TLS_LIB names nothing, and neither beside the program nor on the
// loader's path is there a library: the search ends with the advice.
TEST(Startup, NoTlsLibraryNamesOtTlsLib) {
  testing::TemporaryDirectory alone;
  const std::string program = alone.file("otd");
  ASSERT_TRUE(copyWithoutTheBuildsRunpath(OtdProcess::besideTheTest(kProgram), program));
  OtdProcess::Options o = options({}, {{"OT_TLS_LIB", "/nonexistent/libwirecrypt.so"}},
                                  {"LD_LIBRARY_PATH"});
  o.program = program;
  OtdProcess lonely(o);
  EXPECT_EQ(lonely.runToExit(), 1);
  const std::vector<std::string> lines = lonely.lines();
  ASSERT_EQ(lines.size(), 2u) << lonely.output();
  EXPECT_EQ(lines[0], "otd: slice cache 1024 MB");
  EXPECT_TRUE(lines[1].starts_with("otd: no TLS library: ")) << lines[1];
  EXPECT_NE(lines[1].find("OT_TLS_LIB"), std::string::npos) << lines[1];
}

std::string openSslFingerprint(const std::string& certPath) {
  std::string out = testing::commandOutput("openssl x509 -in '" + certPath +
                                           "' -outform DER | sha256sum");
  return out.substr(0, out.find(' '));
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(Startup, AFreshHomeGetsACertificateAndTheServingLineItsFingerprint) {
  OtdProcess otd(options());
  ASSERT_TRUE(otd.start()) << otd.output();
  const std::vector<std::string> lines = otd.lines();
  ASSERT_GE(lines.size(), 3u) << otd.output();
  EXPECT_EQ(lines[0], "otd: slice cache 1024 MB");
  EXPECT_EQ(lines[1], "otd: made a certificate under " + otd.home());
  EXPECT_EQ(lines[2], "otd: serving fake:gpu on port " + std::to_string(otd.port()) +
                          ", certificate " + otd.fingerprint());
  EXPECT_EQ(otd.fingerprint(), openSslFingerprint(otd.home() + "/cert.pem"));
  EXPECT_EQ(modeOf(otd.home() + "/key.pem"), 0600u);
  ASSERT_TRUE(otd.waitForOutput(kOpenWarning, 5000)) << otd.output();
  // It serves: a program's handshake completes.
  auto links = testing::ProgramLinks::open(otd.port());
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->ping());
  EXPECT_EQ(otd.output().find("otd: advertising"), std::string::npos) << "-no-mdns";
}

TEST(Startup, UnderHomeTheCertificateGoesInAPrivateOtkOtd) {
  testing::TemporaryDirectory home;
  OtdProcess otd(options({}, {{"HOME", home.path()}, {"OT_PAR_SECRET", "s3cret"}}, {"OTD_HOME"}));
  ASSERT_TRUE(otd.start()) << otd.output();
  EXPECT_EQ(otd.lines()[1], "otd: made a certificate under " + home.path() + "/.otk/otd");
  EXPECT_EQ(modeOf(home.file(".otk")), 0700u);
  EXPECT_EQ(modeOf(home.file(".otk/otd")), 0700u);
  otd.stop();
  EXPECT_EQ(otd.output().find("warning:"), std::string::npos) << "a secret is set";
}

TEST(Startup, ACertificateAloneIsWrittenAnewWithItsKey) {
  testing::TemporaryDirectory home;
  ASSERT_TRUE(filesWrite(home.file("cert.pem"), "left from before"));
  OtdProcess otd(options({}, {{"OTD_HOME", home.path()}}));
  ASSERT_TRUE(otd.start()) << otd.output();
  EXPECT_EQ(otd.lines()[1], "otd: made a certificate under " + home.path());
  EXPECT_TRUE(filesExists(home.file("key.pem")));
  EXPECT_EQ(otd.fingerprint(), openSslFingerprint(home.file("cert.pem")));

  // Started again over the same pair, nothing is made and nothing changes.
  otd.stop();
  const std::string cert = *filesReadText(home.file("cert.pem"));
  OtdProcess again(options({}, {{"OTD_HOME", home.path()}}));
  ASSERT_TRUE(again.start()) << again.output();
  EXPECT_TRUE(again.lines()[1].starts_with("otd: serving ")) << again.output();
  EXPECT_EQ(again.fingerprint(), otd.fingerprint());
  EXPECT_EQ(*filesReadText(home.file("cert.pem")), cert);
}

TEST(Startup, ADamagedPairIsLeftAsItIsAndStartupEnds) {
  testing::TemporaryDirectory home;
  ASSERT_TRUE(filesWrite(home.file("cert.pem"), "not a certificate"));
  ASSERT_TRUE(filesWrite(home.file("key.pem"), "not a key"));
  OtdProcess otd(options({}, {{"OTD_HOME", home.path()}}));
  EXPECT_EQ(otd.runToExit(), 1);
  EXPECT_EQ(otd.output(), kCacheLine + "otd: the certificate under " + home.path() +
                              " does not load; remove it and a new one is made\n");
  EXPECT_EQ(*filesReadText(home.file("cert.pem")), "not a certificate");
  EXPECT_EQ(*filesReadText(home.file("key.pem")), "not a key");
}

TEST(Startup, APortTakenEndsStartup) {
  SocketRef holder = listenSocket(0);
  ASSERT_TRUE(holder);
  const std::string port = std::to_string(*socketLocalPort(*holder));
  OtdProcess otd(options({"-no-mdns", "-port", port}));
  EXPECT_EQ(otd.runToExit(), 1);
  const std::vector<std::string> lines = otd.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "otd: cannot listen on the port");
}

// The minute of the day in UTC, which the child's TZ=UTC makes its local time.
int minuteNowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return utc.tm_hour * 60 + utc.tm_min;
}

std::string window(int fromMinute, int toMinute) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d-%02d:%02d", (fromMinute / 60) % 24, fromMinute % 60,
                (toMinute / 60) % 24, toMinute % 60);
  return text;
}

TEST(Startup, TheServingLineSaysWhereTheNimbyWindowStands) {
  const int now = minuteNowUtc();
  struct Suffix {
    std::vector<std::string> arguments;
    std::string suffix;
  };
  const int day = 24 * 60;
  const Suffix suffixes[] = {
      {{}, ""},
      {{"-nimby", window((now + day - 60) % day, (now + 60) % day)}, " (nimby now)"},
      {{"-nimby", window((now + 120) % day, (now + 180) % day)}, " (nimby window set)"},
  };
  for (const Suffix& s : suffixes) {
    std::vector<std::string> arguments = {"-no-mdns", "-port", std::to_string(OtdProcess::freePort())};
    arguments.insert(arguments.end(), s.arguments.begin(), s.arguments.end());
    OtdProcess otd(options(arguments, {{"TZ", "UTC"}}));
    ASSERT_TRUE(otd.start()) << otd.output();
    std::string serving;
    for (const std::string& line : otd.lines()) {
      if (line.starts_with("otd: serving ")) serving = line;
    }
    EXPECT_TRUE(serving.ends_with(otd.fingerprint() + s.suffix)) << serving;
  }
}

// otd itself, through the worker set, on this machine's Vulkan driver:
// lavapipe's device is served, and with no driver to open there is nothing
// to serve.
TEST(Otd, ServesTheVulkanDeviceAndEndsWithoutOne) {
  OtdProcess lavapipe({});
  ASSERT_TRUE(lavapipe.start()) << lavapipe.output();
  EXPECT_NE(lavapipe.output().find("otd: serving vulkan:llvmpipe"), std::string::npos)
      << lavapipe.output();
  EXPECT_TRUE(testing::ProgramLinks::open(lavapipe.port()));

  // No driver to open, a worker set of the CPU alone, or a listed Vulkan
  // worker with no driver to open: nothing to serve.
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> noDriver{"VK_ICD_FILENAMES", "/nonexistent/icd.json"};
  for (const Settings& settings : {Settings{noDriver}, Settings{{"OT_PAR_WORKERS", "cpu"}},
                                   Settings{noDriver, {"OT_PAR_WORKERS", "vulkan"}}}) {
    OtdProcess none({.environment = settings});
    EXPECT_EQ(none.runToExit(), 1) << settings.back().second;
    EXPECT_EQ(none.output(), "otd: no GPU here to serve\n") << settings.back().second;
  }
}

}  // namespace
}  // namespace ot::otd_startup_test
