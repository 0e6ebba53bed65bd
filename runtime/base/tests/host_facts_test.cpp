/*
 * Tests the host queries: resolving a program's first argument against a search path through a
 * supplied existence check, locating the running executable, deriving a GUID-shaped machine
 * identity from a machine-id file or taking it raw from OT_PAR_MACHINE, and decoding a data-layout
 * word. Resolution is checked by its answer and by the exact sequence of paths it probed. The
 * tests of the process-wide machineId make its first call in a child process.
 */
#include "runtime/base/host_facts.h"

#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/files.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using namespace std::string_view_literals;

struct Arg0Case {
  const char* name;
  const char* arg0;
  const char* searchPath;
  std::set<std::string> existing;
  std::optional<std::string> expected;
  std::vector<std::string> tried;  // the paths asked about, in order
};

void PrintTo(const Arg0Case& c, std::ostream* out) { *out << c.name; }

class ResolveArg0Test : public ::testing::TestWithParam<Arg0Case> {};

TEST_P(ResolveArg0Test, WalksThePathAsExpected) {
  const Arg0Case& c = GetParam();
  std::vector<std::string> tried;
  // Records every probe before answering, so a case checks the order and number of lookups as well
  // as the result.
  auto exists = [&](const std::string& path) {
    tried.push_back(path);
    return c.existing.count(path) > 0;
  };
  EXPECT_EQ(resolveArg0(c.arg0, c.searchPath, exists), c.expected);
  EXPECT_EQ(tried, c.tried);
}

// An argument holding '/' or '\\' comes back unchanged with no probe, and an empty one gives none
// even though '/bin/' would answer true. Otherwise each non-empty piece of the path, split at ':',
// loses its trailing slashes and gets '/' plus the name: '/tools::/bin/' probes '/tools/otd' then
// '/bin/otd', and '/' probes '/otd'. The first hit ends the walk; no hit, or an empty path, gives
// the name back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveArg0Test,
    ::testing::Values(
        Arg0Case{"empty_is_none", "", "/bin", {"/bin/"}, std::nullopt, {}},
        Arg0Case{"slash_unchanged", "bin/otd", "/usr/bin", {"/usr/bin/bin/otd"}, "bin/otd", {}},
        Arg0Case{"backslash_unchanged", "tools\\otd", "/usr/bin", {}, "tools\\otd", {}},
        Arg0Case{"found_after_empty_piece", "otd", "/tools::/bin/", {"/bin/otd"}, "/bin/otd",
                 {"/tools/otd", "/bin/otd"}},
        Arg0Case{"first_hit_wins", "otd", "/a:/b", {"/a/otd", "/b/otd"}, "/a/otd", {"/a/otd"}},
        Arg0Case{"trailing_slashes_dropped", "otd", "/opt//", {"/opt/otd"}, "/opt/otd",
                 {"/opt/otd"}},
        Arg0Case{"root_piece", "otd", "/", {"/otd"}, "/otd", {"/otd"}},
        Arg0Case{"no_hit_unchanged", "otd", "/tools::/bin/", {}, "otd",
                 {"/tools/otd", "/bin/otd"}},
        Arg0Case{"empty_path_unchanged", "otd", "", {}, "otd", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecutablePath, NamesTheRunningProgram) {
  std::optional<std::string> path = executablePath();
  ASSERT_TRUE(path.has_value());
  struct stat named, running;
  ASSERT_EQ(::stat(path->c_str(), &named), 0) << *path;
  ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
  // Inode and device are compared rather than text, so any spelling of the same file passes.
  EXPECT_EQ(named.st_ino, running.st_ino);
  EXPECT_EQ(named.st_dev, running.st_dev);
}

TEST(DerivedMachineIdentity, IsTheKeyedHashLaidOutLikeAGuid) {
  // HMAC-SHA256(key = the id, "otd machine identity"), computed with openssl.
  EXPECT_EQ(derivedMachineIdentity("0123456789abcdef0123456789abcdef"),
            "3a370388-82bc-98e0-84b4-4c26b426a0eb");
}

class MachineIdentityTest : public ::testing::Test {
 protected:
  // Cleared before every case so a value from the environment cannot shadow the files a case
  // passes in.
  void SetUp() override { ::unsetenv("OT_PAR_MACHINE"); }
  testing::TemporaryDirectory dir_;
};

TEST_F(MachineIdentityTest, GivenIdentityIsRawAndKeptAfterTheVariableChanges) {
  ::setenv("OT_PAR_MACHINE", "bench-box-7", 1);
  // The only file named does not exist, so the answer can come only from the variable.
  MachineIdentity identity({dir_.file("none")});
  EXPECT_EQ(identity.get(), "bench-box-7");
  ::setenv("OT_PAR_MACHINE", "other", 1);
  EXPECT_EQ(identity.get(), "bench-box-7");
  ::unsetenv("OT_PAR_MACHINE");
}

TEST_F(MachineIdentityTest, DerivesFromTheFirstValidMachineIdFile) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(filesWrite(dir_.file("bad"), "not an id\n"sv));
  ASSERT_TRUE(filesWrite(dir_.file("good"), id + "\nsecond line\n"));
  // The missing file and the one whose first line is no id are passed over; of the third file only
  // the first line counts.
  MachineIdentity identity({dir_.file("missing"), dir_.file("bad"), dir_.file("good")});
  EXPECT_EQ(identity.get(), derivedMachineIdentity(id));
  EXPECT_EQ(identity.get().find(id), std::string::npos) << "the raw id must not show";
}

TEST_F(MachineIdentityTest, NoValidFileGivesEmptyAndStaysEmpty) {
  ASSERT_TRUE(filesWrite(dir_.file("short"), "0123456789abcdef\n"sv));
  ASSERT_TRUE(filesWrite(dir_.file("nonhex"), "0123456789abcdef0123456789abcdeg\n"sv));
  // Neither file qualifies: sixteen hex digits are too few, and 'g' is not a hex digit.
  MachineIdentity identity({dir_.file("short"), dir_.file("nonhex")});
  EXPECT_EQ(identity.get(), "");
  // Mending the file after the first get must not change the answer.
  ASSERT_TRUE(filesWrite(dir_.file("short"), "0123456789abcdef0123456789abcdef\n"sv));
  EXPECT_EQ(identity.get(), "") << "worked out once";
}

// The identity the default files give, worked out here without the class.
std::string expectedDefaultIdentity() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::optional<std::string> text = filesReadText(path);
    if (!text) continue;
    // With no newline, find gives npos and substr keeps the whole text.
    std::string firstLine = text->substr(0, text->find('\n'));
    // Accepts a first line of exactly 32 hex digits in either case; anything else moves on to the
    // next file.
    if (firstLine.size() == 32 &&
        firstLine.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      return derivedMachineIdentity(firstLine);
    }
  }
  return "";
}

// Each thread copies the text the moment its first call returns: a call that
// came back before the identity was worked out would copy a wrong one.
TEST_F(MachineIdentityTest, ConcurrentFirstCallsAgree) {
  const std::string expected = expectedDefaultIdentity();
  MachineIdentity identity;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = identity.get(); });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& text : seen) EXPECT_EQ(text, expected);
  // 32 hex digits and four dashes in GUID layout make 36 characters.
  if (filesExists("/etc/machine-id")) {
    EXPECT_EQ(expected.size(), 36u) << expected;
  }
}

// In a child process, so that the process's identity is worked out here
// first: with OT_PAR_MACHINE set it is that text, and stays it after the
// variable changes. Exits 0 when it does.
void keepTheGivenProcessIdentity() {
  ::setenv("OT_PAR_MACHINE", "bench-box-7", 1);
  const std::string first = machineId();
  ::setenv("OT_PAR_MACHINE", "other", 1);
  std::exit(first == "bench-box-7" && machineId() == "bench-box-7" ? 0 : 1);
}

TEST_F(MachineIdentityTest, ProcessIdentityIsWorkedOutOnce) {
  EXPECT_EXIT(keepTheGivenProcessIdentity(), ::testing::ExitedWithCode(0), "");
}

TEST_F(MachineIdentityTest, ProcessIdentityComesFromTheDefaultFiles) {
  // SetUp has unset the variable, so the process identity must come from the files.
  EXPECT_EQ(machineId(), expectedDefaultIdentity());
}

struct LayoutCase {
  const char* name;
  const char* override;  // null: unset
  uint32_t expected;
  const char* described;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class DataLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DataLayoutTest, ReadsTheOverrideOrThisProcess) {
  const LayoutCase& c = GetParam();
  // Cleared again afterwards so later cases read this process's own layout.
  if (c.override != nullptr) {
    ::setenv("OTD_TEST_LAYOUT", c.override, 1);
  } else {
    ::unsetenv("OTD_TEST_LAYOUT");
  }
  EXPECT_EQ(dataLayout(), c.expected);
  EXPECT_EQ(describeDataLayout(dataLayout()), c.described);
  ::unsetenv("OTD_TEST_LAYOUT");
}

// The low byte picks the byte order (1 little-endian; 0 and 2 big-endian here) and the next byte
// the pointer size: 2049 is 0x0801, 1026 is 0x0402. The override is read as leading decimal
// digits, so '2050abc' is 2050 and 'x1' is 0; '99999999999' wraps modulo 2^32 to 1215752191, which
// is 0x4876e7ff, giving big-endian and 231-byte pointers.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataLayoutTest,
    ::testing::Values(
        LayoutCase{"this_process", nullptr, 2049, "little-endian, 8-byte pointers"},
        LayoutCase{"empty_is_unset", "", 2049, "little-endian, 8-byte pointers"},
        LayoutCase{"digits_then_letters", "2050abc", 2050, "big-endian, 8-byte pointers"},
        LayoutCase{"leading_letter", "x1", 0, "big-endian, 0-byte pointers"},
        LayoutCase{"wraps_modulo_2_32", "99999999999", 1215752191u,
                   "big-endian, 231-byte pointers"},
        LayoutCase{"big_endian_four_bytes", "1026", 1026, "big-endian, 4-byte pointers"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescribeDataLayout, LooksOnlyAtTheLowTwoBytes) {
  // Bits above the low sixteen are ignored: 0xffff0801 reads as 0x0801.
  EXPECT_EQ(describeDataLayout(0xffff0801u), "little-endian, 8-byte pointers");
  EXPECT_EQ(describeDataLayout(0x0101u), "little-endian, 1-byte pointers");
  EXPECT_EQ(describeDataLayout(0x0800u), "big-endian, 8-byte pointers");
}

}  // namespace
}  // namespace ot
