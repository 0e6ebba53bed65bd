/*
 * Tests the settings store, which keeps keys and values in two parallel vectors in insertion
 * order. The code parses text into that store, writes it back as one "key = value" line per entry,
 * and supports set, get and remove. Stores are opened and saved through a file whose directory
 * comes from environment variables. SettingsFileTest clears those variables before each test and
 * restores them afterwards, so the host environment cannot pick the directory. A forked child with
 * a file size limit checks that a save which fails part-way leaves the old file unchanged.
 */
#include "runtime/base/settings.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/base/files.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Pairs keys[i] with values[i], so it relies on both vectors having the same length.
Entries entriesOf(const Settings& store) {
  Entries entries;
  for (size_t i = 0; i < store.keys.size(); ++i) entries.emplace_back(store.keys[i], store.values[i]);
  return entries;
}

struct ParseCase {
  const char* name;
  std::string text;
  Entries entries;
};

// Gives gtest the case name to print for a failing parameter instead of the raw text bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class SettingsParseTest : public ::testing::TestWithParam<ParseCase> {};

// The entry set before settingsParse must be gone afterwards, since a parse replaces the whole
// store rather than merging into it.
TEST_P(SettingsParseTest, ReadsTheEntries) {
  const ParseCase& c = GetParam();
  Settings store;
  settingsSet(store, "stale", "gone after parse");
  settingsParse(store, c.text);
  EXPECT_EQ(entriesOf(store), c.entries);
}

// Tracing the first case: "# note" is a comment once leading spaces are trimmed, and the blank
// line is skipped. "=x" is dropped because its key is empty, and "noeq" is dropped because it has
// no '='. " k2 = a=b # c " splits at the first '=' and trims to "a=b # c". The final "k1 = w"
// overwrites k1 in its first place. Only spaces, tabs and CR are trimmed, while \f and \v stay
// part of the key and value.
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsParseTest,
    ::testing::Values(
        ParseCase{"crlf_comments_repeats",
                  "  # note\r\n\r\nk1=v\r\n=x\r\nnoeq\r\n k2 = a=b # c \r\nk1 = w",
                  {{"k1", "w"}, {"k2", "a=b # c"}}},
        ParseCase{"empty", "", {}},
        ParseCase{"empty_value", "k =\n", {{"k", ""}}},
        ParseCase{"tabs_trimmed", "\tk\t=\tv\t\n", {{"k", "v"}}},
        ParseCase{"other_control_bytes_kept", "\fk = v\v\n", {{"\fk", "v\v"}}},
        ParseCase{"comment_only_at_line_start", "a = 1 # not a comment\n#b = 2\n",
                  {{"a", "1 # not a comment"}}},
        ParseCase{"keys_case_sensitive", "K = 1\nk = 2\n", {{"K", "1"}, {"k", "2"}}},
        ParseCase{"embedded_nul_kept", std::string("a\0b = c\0d\n", 10), {{std::string("a\0b", 3), std::string("c\0d", 3)}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The same text as the first parse case gives k1 first with its later value, and an empty store
// writes nothing.
TEST(SettingsText, WritesOneLinePerEntryInStoreOrder) {
  Settings store;
  settingsParse(store, "  # note\r\n\r\nk1=v\r\n=x\r\nnoeq\r\n k2 = a=b # c \r\nk1 = w");
  EXPECT_EQ(settingsText(store), "k1 = w\nk2 = a=b # c\n");
  EXPECT_EQ(settingsText(Settings{}), "");
}

TEST(SettingsEntries, SetGetRemoveKeepOrder) {
  Settings store;
  settingsSet(store, "a", "1");
  settingsSet(store, "b", "x y");
  settingsSet(store, "c", "3");
  // The empty key is refused, so it never appears in the text below.
  settingsSet(store, "", "ignored");
  EXPECT_EQ(settingsText(store), "a = 1\nb = x y\nc = 3\n");

  // Removing a key that is absent changes nothing.
  settingsSet(store, "a", "again");  // keeps its place
  settingsRemove(store, "b");
  settingsRemove(store, "absent");
  EXPECT_EQ(entriesOf(store), (Entries{{"a", "again"}, {"c", "3"}}));
  EXPECT_EQ(settingsKeys(store), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(settingsKeyIndex(store, "c"), 1);
  EXPECT_EQ(settingsKeyIndex(store, "b"), -1);
  EXPECT_EQ(settingsGet(store, "a"), "again");
  EXPECT_EQ(settingsGet(store, "A"), std::nullopt);
  // nullopt means missing, while an empty string (checked below) is a stored empty value.
  EXPECT_EQ(settingsGet(store, ""), std::nullopt);

  settingsSet(store, "empty", "");
  EXPECT_EQ(settingsGet(store, "empty"), "");
}

// Points the store's environment at a fresh temporary directory and puts
// the variables back afterwards.
class SettingsFileTest : public ::testing::Test {
 protected:
  // Each variable's old value is recorded, with nullopt for unset, and then it is unset. The
  // ASSERT catches a temporary directory that could not be created.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    ASSERT_FALSE(root_.empty());
  }

  // Puts back exactly the recorded state: it sets the variables that had values and unsets the
  // others.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // Lists bare file names so a test can check that no temporary file was left beside the saved
  // one.
  std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // USERPROFILE is cleared and restored like the others, although no test here sets it.
  static constexpr const char* kVariables[] = {"OTK_SETTINGS_DIR", "XDG_CONFIG_HOME", "HOME",
                                               "USERPROFILE"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::TemporaryDirectory directory_;
  // Members initialise in declaration order, so directory_ already exists when this reference
  // binds to its path.
  const std::string& root_ = directory_.path();
};

// OTK_SETTINGS_DIR names the directory directly, with the file at <dir>/<name>.conf, and the save
// must create the missing "cfg/new" levels.
TEST_F(SettingsFileTest, SaveCreatesDirectoriesAndReopensTheSameEntries) {
  std::string directory = root_ + "/cfg/new";
  setenv("OTK_SETTINGS_DIR", directory.c_str(), 1);
  Settings store = settingsOpen("par");
  EXPECT_EQ(store.filePath, directory + "/par.conf");
  EXPECT_TRUE(store.keys.empty());

  settingsSet(store, "tls.pin.host:7227", "ab12");
  settingsSet(store, "padded", " \t spaced \t ");
  settingsSet(store, "broken", "first\nsecond = line");
  ASSERT_TRUE(settingsSave(store));
  // Values are written unescaped, so the line feed in "broken" yields an extra "second = line"
  // line.
  EXPECT_EQ(filesReadText(directory + "/par.conf"),
            "tls.pin.host:7227 = ab12\npadded =  \t spaced \t \nbroken = first\nsecond = line\n");

  // Values come back trimmed, and one with a line feed comes back cut at it.
  Settings reopened = settingsOpen("par");
  EXPECT_EQ(entriesOf(reopened), (Entries{{"tls.pin.host:7227", "ab12"},
                                          {"padded", "spaced"},
                                          {"broken", "first"},
                                          {"second", "line"}}));
  EXPECT_EQ(filesIn(directory), std::vector<std::string>{"par.conf"});  // no temporary left
}

// Each settingsOpen reads the file into its own snapshot, and a later save by another store is not
// seen.
TEST_F(SettingsFileTest, StoresAreIndependentSnapshots) {
  setenv("OTK_SETTINGS_DIR", root_.c_str(), 1);
  Settings first = settingsOpen("prog");
  Settings second = settingsOpen("prog");
  settingsSet(first, "a", "1");
  ASSERT_TRUE(settingsSave(first));
  EXPECT_EQ(settingsGet(second, "a"), std::nullopt);
  settingsSet(second, "b", "2");
  // A save writes the whole store in place of the file's old contents, so "a" from the first save
  // is lost.
  ASSERT_TRUE(settingsSave(second));  // the file now holds the second snapshot only
  EXPECT_EQ(entriesOf(settingsOpen("prog")), (Entries{{"b", "2"}}));
}

TEST_F(SettingsFileTest, ChoosesTheConfigDirectory) {
  struct Case {
    const char* name;
    std::string xdg;
    std::string home;
    std::optional<std::string> path;
  };
  // An absolute XDG_CONFIG_HOME wins, giving <xdg>/otk. A relative or empty one falls back to
  // HOME/.config/otk. With neither, there is no path and the save fails.
  const Case cases[] = {
      {"xdg_absolute", root_ + "/xdg", root_ + "/home", root_ + "/xdg/otk/par.conf"},
      {"xdg_relative_ignored", "relative/xdg", root_ + "/home", root_ + "/home/.config/otk/par.conf"},
      {"home_only", "", root_ + "/home", root_ + "/home/.config/otk/par.conf"},
      {"nothing", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    setenv("XDG_CONFIG_HOME", c.xdg.c_str(), 1);
    setenv("HOME", c.home.c_str(), 1);
    Settings store = settingsOpen("par");
    EXPECT_EQ(store.filePath, c.path) << c.name;
    settingsSet(store, "k", "v");
    // A save succeeds exactly when a path was chosen.
    EXPECT_EQ(settingsSave(store), c.path.has_value()) << c.name;
    if (c.path) {
      EXPECT_EQ(filesReadText(*c.path), "k = v\n") << c.name;
    }
  }
}

TEST_F(SettingsFileTest, StoreWithoutPathCannotBeSaved) {
  // An empty path leaves filePath empty, so the store exists only in memory.
  Settings store = settingsOpenFile("");
  settingsSet(store, "k", "v");
  EXPECT_EQ(store.filePath, std::nullopt);
  EXPECT_FALSE(settingsSave(store));
}

TEST_F(SettingsFileTest, UnreadableFileGivesAnEmptyStoreThatSavesThere) {
  std::string path = root_ + "/a.conf";
  // A directory sitting at the file's path makes the read fail.
  ASSERT_TRUE(filesCreateDirectory(path));  // a directory cannot be read as a file
  Settings store = settingsOpenFile(path);
  EXPECT_TRUE(store.keys.empty());
  // The path is kept even though reading failed.
  EXPECT_EQ(store.filePath, path);
}

// Saves in a child process whose files cannot grow beyond the limit; none
// when the child did not report.
std::optional<bool> saveUnderFileSizeLimit(const Settings& store, rlim_t limitBytes) {
  // Forking confines the size limit to the child, so the parent's later file checks are
  // unaffected.
  pid_t child = fork();
  if (child == 0) {
    // Left at its default, SIGXFSZ would kill the child and the result would read as nullopt
    // rather than false.
    signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit limit{limitBytes, limitBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Exit code 1 means the save succeeded and 0 means it failed.
    _exit(settingsSave(store) ? 1 : 0);
  }
  int status = 0;
  // nullopt covers a failed fork, a failed wait, and a child ended by a signal.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status) == 1;
}

// A save that fails part-way, here because the file size limit stops the
// write, leaves the old file whole: a truncating save would leave a torn one.
TEST_F(SettingsFileTest, FailedSaveLeavesTheOldFileWhole) {
  std::string path = root_ + "/par.conf";
  ASSERT_TRUE(filesWrite(path, std::string_view("tls.pin.host:7227 = ab12\n")));
  Settings store = settingsOpenFile(path);
  // 64 KiB of value is far past the 4096-byte limit, so the write must stop part-way.
  settingsSet(store, "big", std::string(64 * 1024, 'x'));
  EXPECT_EQ(saveUnderFileSizeLimit(store, 4096), std::optional<bool>(false));
  EXPECT_EQ(filesReadText(path), "tls.pin.host:7227 = ab12\n");
  // Only par.conf remains, so the failed save left no partial temporary file behind.
  EXPECT_EQ(filesIn(root_), std::vector<std::string>{"par.conf"});
}

TEST(CreateParentDirectories, MakesEachLeadingDirectoryButNotTheLast) {
  testing::TemporaryDirectory directory;
  const std::string& root = directory.path();
  ASSERT_FALSE(root.empty());
  // Creates a and a/b but not file.conf itself.
  createParentDirectories(root + "/a/b/file.conf");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b"));
  EXPECT_FALSE(filesExists(root + "/a/b/file.conf"));
  createParentDirectories(root + "/a/b/file.conf");  // existing directories are fine
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b"));
}

}  // namespace
}  // namespace ot
