/*
 * Checks how the par runtime names a program's settings store from its arguments, builds versioned
 * key prefixes, drops learned keys from a store, and decides whether to warm up a GPU. The
 * SettingsDirectory fixture points OTK_SETTINGS_DIR at a fresh temporary directory and clears the
 * OT_PAR variables before and after each test, so no case sees another's environment or files.
 * Tests that need the program's own store run in a child process through EXPECT_EXIT, so the store
 * is opened there for the first time.
 */
#include "par/learned_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/base/files.h"
#include "runtime/base/process.h"

namespace ot {
namespace {

struct NameCase {
  std::vector<std::string> arguments;
  const char* name;
  friend std::ostream& operator<<(std::ostream& out, const NameCase& c) {
    // Names a failing row by its first argument only, and prints "(none)" for an empty argument
    // list.
    return out << (c.arguments.empty() ? "(none)" : c.arguments.front());
  }
};

class ProgramStoreNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProgramStoreNameTable, LastComponentWithoutExe) {
  EXPECT_EQ(programStoreName(GetParam().arguments), GetParam().name);
}

// As the rows show, a trailing ".exe" is dropped only in lower case and only once, trailing
// separators are ignored, and an empty name, a bare ".exe" or "/" falls back to "ot-program".
INSTANTIATE_TEST_SUITE_P(
    Arguments, ProgramStoreNameTable,
    ::testing::Values(NameCase{{"D:\\tools\\render.exe", "-x"}, "render"},
                      NameCase{{"D:\\tools\\render.EXE"}, "render.EXE"}, NameCase{{}, "ot-program"},
                      NameCase{{".exe"}, "ot-program"}, NameCase{{""}, "ot-program"},
                      NameCase{{"./otd"}, "otd"}, NameCase{{"otwatch"}, "otwatch"},
                      NameCase{{"/opt/ot/bin/otd/"}, "otd"}, NameCase{{"C:\\ot\\"}, "ot"},
                      NameCase{{"a.exe.exe"}, "a.exe"}, NameCase{{"/"}, "ot-program"}));

// Each of the four key families gets the same "v1.0.4." segment after its trailing dot.
TEST(LearnedPrefixes, CarryTheVersion) {
  EXPECT_EQ(currentLearnedPrefix("par.learned."), "par.learned.v1.0.4.");
  EXPECT_EQ(currentLearnedPrefix("par.measuring."), "par.measuring.v1.0.4.");
  EXPECT_EQ(currentLearnedPrefix("par.runs."), "par.runs.v1.0.4.");
  EXPECT_EQ(currentLearnedPrefix("par.resident."), "par.resident.v1.0.4.");
}

// A private OTK_SETTINGS_DIR with the program's own ".conf" in it.
class SettingsDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ot-learned-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern holds the created directory's name only
    // once this succeeds.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Overwrite flag 1 replaces any value inherited from the shell, so every store opened in the
    // test lands in the temporary directory.
    setenv("OTK_SETTINGS_DIR", dir.c_str(), 1);
    unsetenv("OT_PAR_FORGET");
    unsetenv("OT_PAR_WARMUP");
    unsetenv("OT_PAR");
  }
  void TearDown() override {
    unsetenv("OTK_SETTINGS_DIR");
    unsetenv("OT_PAR_FORGET");
    unsetenv("OT_PAR_WARMUP");
    unsetenv("OT_PAR");
    std::filesystem::remove_all(dir);
  }
  std::string confPath(const std::string& name) const { return dir + "/" + name + ".conf"; }
  // The file the program's own store is expected to use, named from this test binary's arguments.
  std::string programConf() const { return confPath(programStoreName(processArguments())); }
  static ino_t inode(const std::string& path) {
    struct stat status {};
    // Gives 0 when stat fails, which is why a caller asserts a nonzero inode before comparing.
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
  }

  std::string dir;
};

// Older-version keys, par.runs keys and "v1.0.40", which only shares the text "v1.0.4", are
// dropped. Non-par keys, current keys and "par.learnedx", which lacks the dot after "learned",
// stay in their original order.
TEST_F(SettingsDirectory, StaleKeysGoAndTheStoreIsSaved) {
  std::string path = confPath("render");
  ASSERT_TRUE(filesWrite(path, "par.learned.v1.0.3.k = 500,1,-1,-1\n"
                               "par.runs.x = 3\n"
                               "tls.pin.h:1 = ab12\n"
                               "par.learned.v1.0.4.k = 500,-1,-1,-1\n"
                               "par.learned.v1.0.40.k = 1\n"
                               "par.learnedx = 1\n"
                               "par.resident.v1.0.4.a = 9\n"));
  Settings store = settingsOpen("render");
  forgetLearnedSettings(store);
  std::string expected = "tls.pin.h:1 = ab12\n"
                         "par.learned.v1.0.4.k = 500,-1,-1,-1\n"
                         "par.learnedx = 1\n"
                         "par.resident.v1.0.4.a = 9\n";
  EXPECT_EQ(settingsText(store), expected);
  // The file on disk must match the store's text as well, so forgetting has also saved the store.
  EXPECT_EQ(filesReadText(path).value_or(""), expected);
}

TEST_F(SettingsDirectory, ForgetRemovesCurrentKeysToo) {
  std::string path = confPath("render");
  ASSERT_TRUE(filesWrite(path, "par.learned.v1.0.4.k = 500,-1,2000,-1\ntls.pin.h:1 = ab12\n"
                               "par.measuring.v1.0.4.m = 1\n"));
  // With OT_PAR_FORGET set, current-version learned and measuring keys go too, leaving only the
  // non-par line.
  setenv("OT_PAR_FORGET", "1", 1);
  Settings store = settingsOpen("render");
  forgetLearnedSettings(store);
  EXPECT_EQ(filesReadText(path).value_or(""), "tls.pin.h:1 = ab12\n");
}

TEST_F(SettingsDirectory, NothingStaleMeansNoRewrite) {
  std::string path = confPath("render");
  std::string text = "par.learned.v1.0.4.k = 500,-1,-1,-1\ntls.pin.h:1 = ab12\nother = 1\n";
  ASSERT_TRUE(filesWrite(path, text));
  // Comparing inodes tells a rewrite apart from an untouched file even when the text would be
  // identical.
  ino_t before = inode(path);
  ASSERT_NE(before, 0u);
  Settings store = settingsOpen("render");
  forgetLearnedSettings(store);
  EXPECT_EQ(inode(path), before);  // a save replaces the file, and with it the inode
  EXPECT_EQ(filesReadText(path).value_or(""), text);
}

// programSettings must return the same object on each call, and its first use drops stale keys
// both in memory and on disk.
TEST_F(SettingsDirectory, ProgramSettingsIsTidiedOnFirstUse) {
  std::string path = programConf();
  ASSERT_TRUE(filesWrite(path, "par.runs.old = 1\nkeep = 2\n"));
  // A fresh process, so that this is the store's first use.
  EXPECT_EXIT(
      {
        const Settings& store = programSettings();
        bool same = &programSettings() == &store;
        bool tidied = settingsText(store) == "keep = 2\n";
        exit(same && tidied && filesReadText(path).value_or("") == "keep = 2\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct StoreCase {
  const char* key;
  const char* value;
  bool wantsGpu;
  friend std::ostream& operator<<(std::ostream& out, const StoreCase& c) {
    return out << c.key << " = " << c.value;
  }
};

class StoreWantsGpuTable : public ::testing::TestWithParam<StoreCase> {};

// Per the rows, a current learned record counts only by its fields, so "500,-1,2000,-1" counts but
// "500,-1,-1,-1" and "gpu" do not. Elsewhere under "par.", including stale learned keys, only the
// exact value "gpu" counts, and keys outside "par." never count.
TEST_P(StoreWantsGpuTable, LearnedRecordsAndGpuValues) {
  Settings store = settingsOpenFile("");
  settingsSet(store, "tls.pin.h:1", "gpu");  // not a "par." key
  settingsSet(store, GetParam().key, GetParam().value);
  EXPECT_EQ(storeWantsGpu(store), GetParam().wantsGpu);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StoreWantsGpuTable,
    ::testing::Values(StoreCase{"par.learned.v1.0.4.k", "500,-1,-1,-1", false},
                      StoreCase{"par.learned.v1.0.4.k", "500,-1,2000,-1", true},
                      StoreCase{"par.learned.v1.0.4.k", "500,", true},
                      StoreCase{"par.learned.v1.0.4.k", "500", false},
                      StoreCase{"par.learned.v1.0.4.k", "500,-1,-1,-1,7", false},
                      StoreCase{"par.learned.v1.0.4.k", "gpu", false},  // judged as a record only
                      StoreCase{"par.learned.v1.0.3.k", "500,1,1,1", false},
                      StoreCase{"par.pick.k", "gpu", true}, StoreCase{"par.pick.k", "cuda", false},
                      StoreCase{"par.learned.v1.0.3.k", "gpu", true},
                      StoreCase{"pick.k", "gpu", false}, StoreCase{"par.pick.k", "", false}));

struct WarmUpCase {
  const char* warmup;  // nullptr: unset
  const char* par;
  // A null forget, like the other null fields, leaves its variable unset, because SetUp cleared
  // it.
  const char* forget;
  const char* conf;  // the program's store
  bool wanted;
  friend std::ostream& operator<<(std::ostream& out, const WarmUpCase& c) {
    return out << "warmup " << (c.warmup ? c.warmup : "-") << " par " << (c.par ? c.par : "-")
               << " store '" << c.conf << "'";
  }
};

class WarmUpDecisionTable : public SettingsDirectory,
                            public ::testing::WithParamInterface<WarmUpCase> {};

// Per the rows, OT_PAR_WARMUP=0 or OT_PAR=cpu turns warm-up off even with a GPU record stored. A
// lower-case OT_PAR of gpu, gpus or all turns it on. Any other value falls through to the store,
// which OT_PAR_FORGET empties before it is read.
TEST_P(WarmUpDecisionTable, FirstMatchingRowWins) {
  const WarmUpCase& c = GetParam();
  ASSERT_TRUE(filesWrite(programConf(), c.conf));
  if (c.warmup) setenv("OT_PAR_WARMUP", c.warmup, 1);
  if (c.par) setenv("OT_PAR", c.par, 1);
  if (c.forget) setenv("OT_PAR_FORGET", c.forget, 1);
  // A fresh process: the program's store is opened on first use only.
  EXPECT_EXIT(exit(wantsGpuWarmUp() ? 3 : 4), ::testing::ExitedWithCode(c.wanted ? 3 : 4), "");
}

// A current-version record whose third field is 2000 rather than -1, the same value
// StoreWantsGpuTable counts as wanting the GPU.
constexpr const char* kGpuLearned = "par.learned.v1.0.4.k = 500,-1,2000,-1\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, WarmUpDecisionTable,
    ::testing::Values(WarmUpCase{"0", "gpu", nullptr, kGpuLearned, false},
                      WarmUpCase{"1", "cpu", nullptr, kGpuLearned, false},
                      WarmUpCase{nullptr, "gpu", nullptr, "", true},
                      WarmUpCase{nullptr, "gpus", nullptr, "", true},
                      WarmUpCase{nullptr, "all", nullptr, "", true},
                      WarmUpCase{nullptr, "GPU", nullptr, "", false},  // goes on to the store
                      WarmUpCase{nullptr, "GPU", nullptr, kGpuLearned, true},
                      WarmUpCase{nullptr, nullptr, "1", kGpuLearned, false},  // forgotten first
                      WarmUpCase{nullptr, nullptr, nullptr, "par.pick.k = gpu\n", true},
                      WarmUpCase{nullptr, nullptr, nullptr, "par.learned.v1.0.3.k = 1,2,3,4\n",
                                 false},
                      WarmUpCase{nullptr, nullptr, nullptr, "", false}));

}  // namespace
}  // namespace ot
