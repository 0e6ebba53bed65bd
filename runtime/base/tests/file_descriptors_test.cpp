/*
 * Tests DescriptorTable, which gives out numbers from kFirstDescriptor upward for files opened
 * with fopen-style mode strings, along with the path helpers fileSize, createDirectory,
 * systemPath, parentDirectory and pathExistsExactName. Each test works in a fresh
 * TemporaryDirectory. openDescriptorCount shows whether a refused open or a destroyed table leaves
 * real descriptors behind.
 */
#include "runtime/base/file_descriptors.h"

#include <fcntl.h>
#include <set>
#include <ostream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/files.h"
#include "runtime/testing/open_descriptors.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using namespace std::string_view_literals;

// One row states what a single mode string must do to an existing or missing file.
struct ModeCase {
  const char* name;
  const char* mode;
  bool fileExists;       // "old" is in place before the open
  bool opens;
  bool reads;            // reading the descriptor gives the old bytes
  bool writes;
  const char* contentAfter;  // after writing "new" (or nothing) and closing
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class OpenFileModeTest : public ::testing::TestWithParam<ModeCase> {};

// The flow is: write "old" if the row wants the file, open with the mode, read up to 8 bytes,
// write "new", close, then compare the file's whole text.
TEST_P(OpenFileModeTest, BehavesAsTheModeSays) {
  const ModeCase& c = GetParam();
  testing::TemporaryDirectory dir;
  std::string path = dir.file("f");
  if (c.fileExists) {
    ASSERT_TRUE(filesWrite(path, "old"sv));
  }
  DescriptorTable table;
  int d = table.openFile(path, c.mode);
  if (!c.opens) {
    EXPECT_EQ(d, -1);
    EXPECT_EQ(filesExists(path), c.fileExists);
    return;
  }
  // A fresh table hands out its lowest slot, kFirstDescriptor, first.
  ASSERT_EQ(d, kFirstDescriptor);
  char buffer[8] = {};
  int64_t got = table.readFile(d, buffer, sizeof buffer);
  if (c.reads) {
    EXPECT_EQ(std::string(buffer, got > 0 ? size_t(got) : 0), "old");
  } else {
    // A write-only descriptor fails to read, and "w+" reads 0 bytes from the emptied file; either
    // way the result is at most 0.
    EXPECT_LE(got, 0);
  }
  // A write answers the 3 bytes written, or -1 on a descriptor not opened for writing.
  EXPECT_EQ(table.writeFile(d, "new", 3), c.writes ? 3 : -1);
  table.closeFile(d);
  EXPECT_EQ(filesReadText(path), std::string(c.contentAfter));
}

// Only a "+" in the second or third letter counts, so "rbb+" stays read-only. "w" modes empty or
// create the file, "a" modes append, and "x" and "" are refused. A refused "r" must not create the
// file.
INSTANTIATE_TEST_SUITE_P(
    Modes, OpenFileModeTest,
    ::testing::Values(
        ModeCase{"r_missing", "r", false, false, false, false, ""},
        ModeCase{"r", "r", true, true, true, false, "old"},
        ModeCase{"rb", "rb", true, true, true, false, "old"},
        ModeCase{"r_plus", "r+", true, true, true, true, "oldnew"},
        ModeCase{"rb_plus_third_letter", "rb+", true, true, true, true, "oldnew"},
        ModeCase{"plus_fourth_letter_means_nothing", "rbb+", true, true, true, false, "old"},
        ModeCase{"w_creates", "w", false, true, false, true, "new"},
        ModeCase{"wb_empties", "wb", true, true, false, true, "new"},
        ModeCase{"w_plus_reads_empty", "w+", true, true, false, true, "new"},
        ModeCase{"a_appends", "a", true, true, false, true, "oldnew"},
        ModeCase{"a_creates", "ab", false, true, false, true, "new"},
        ModeCase{"a_plus", "a+", true, true, true, true, "oldnew"},
        ModeCase{"x_refused", "x", false, false, false, false, ""},
        ModeCase{"empty_mode_refused", "", true, false, false, false, "old"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorTable, HandsOutSixtyFourSlotsLowestFirst) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("f");
  ASSERT_TRUE(filesWrite(path, "x"sv));
  DescriptorTable table;
  std::vector<int> descriptors;
  for (int i = 0; i < kDescriptorSlots; ++i) descriptors.push_back(table.openFile(path, "rb"));
  for (int i = 0; i < kDescriptorSlots; ++i) EXPECT_EQ(descriptors[i], i + kFirstDescriptor);

  int before = testing::openDescriptorCount();
  // With all slots taken, the next open is refused.
  EXPECT_EQ(table.openFile(path, "rb"), -1);
  // The file opened for the refused slot must be closed again, leaving the real descriptor count
  // unchanged.
  EXPECT_EQ(testing::openDescriptorCount(), before) << "the refused file stays open";

  // Freeing 20 and then 10, the next opens get 10 and then 20: the lowest free slot is taken, not
  // the last freed.
  table.closeFile(20);
  table.closeFile(10);
  EXPECT_EQ(table.openFile(path, "rb"), 10);
  EXPECT_EQ(table.openFile(path, "rb"), 20);
}

TEST(DescriptorTable, DestructionClosesWhatIsOpen) {
  testing::TemporaryDirectory dir;
  ASSERT_TRUE(filesWrite(dir.file("f"), "x"sv));
  int before = testing::openDescriptorCount();
  {
    DescriptorTable table;
    for (int i = 0; i < 5; ++i) ASSERT_GE(table.openFile(dir.file("f"), "r"), 0);
    EXPECT_EQ(testing::openDescriptorCount(), before + 5);
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST(DescriptorTable, InvalidAndEmptyDescriptorsAnswerMinusOne) {
  DescriptorTable table;
  char byte = 0;
  // On an empty table none of these numbers names an open file, so each read and write answers -1
  // and closeFile does nothing.
  for (int d : {-1, 0, 1, 2, 3, 66, 67, 1000}) {
    EXPECT_EQ(table.readFile(d, &byte, 1), -1) << d;
    EXPECT_EQ(table.writeFile(d, &byte, 1), -1) << d;
    table.closeFile(d);  // left alone
  }
}

TEST(DescriptorTable, ConcurrentOpensNeverShareASlot) {
  testing::TemporaryDirectory dir;
  ASSERT_TRUE(filesWrite(dir.file("f"), "x"sv));
  DescriptorTable table;
  constexpr int kThreads = 8;
  std::vector<std::vector<int>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // kDescriptorSlots / kThreads opens per thread fill the table exactly. A shared slot would
      // show as fewer distinct numbers, and a lost slot as a -1.
      for (int i = 0; i < kDescriptorSlots / kThreads; ++i) {
        taken[t].push_back(table.openFile(dir.file("f"), "r"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> distinct;
  for (const auto& list : taken) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), size_t{kDescriptorSlots});
  EXPECT_EQ(distinct.count(-1), 0u);
}

TEST(FileSize, AnswersSizeOrMinusOne) {
  testing::TemporaryDirectory dir;
  ASSERT_TRUE(filesWrite(dir.file("five"), "12345"sv));
  EXPECT_EQ(fileSize(dir.file("five")), 5);
  EXPECT_EQ(fileSize(dir.file("missing")), -1);
  EXPECT_EQ(fileSize(dir.path()), -1);

  int fd = ::open(dir.file("big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Extending with ftruncate gives a large file without writing its bytes. fileSize answers for
  // 2^31 - 1 bytes, and -1 from 2^31 on.
  ASSERT_EQ(::ftruncate(fd, (int64_t{1} << 31) - 1), 0);
  EXPECT_EQ(fileSize(dir.file("big")), (int64_t{1} << 31) - 1);
  ASSERT_EQ(::ftruncate(fd, int64_t{1} << 31), 0);
  ::close(fd);
  EXPECT_EQ(fileSize(dir.file("big")), -1);

  DescriptorTable table;
  int d = table.openFile(dir.file("big"), "rb");
  // The size of an open file has no such limit and comes back whole.
  EXPECT_EQ(table.openFileSize(d), int64_t{1} << 31) << "an open file's size has no limit";
  // d + 1 was never opened, so its size is -1.
  EXPECT_EQ(table.openFileSize(d + 1), -1);
  table.closeFile(d);
  // A directory opens with "r", but its size answers -1.
  d = table.openFile(dir.path(), "r");
  EXPECT_EQ(table.openFileSize(d), -1) << "a directory";
}

TEST(CreateDirectory, MakesOneLevelAndRefusesAnExistingOne) {
  testing::TemporaryDirectory dir;
  EXPECT_EQ(createDirectory(dir.file("d")), 0);
  EXPECT_TRUE(pathExists(dir.file("d")));
  // Only one level is made: an existing directory or a missing parent gives -1.
  EXPECT_EQ(createDirectory(dir.file("d")), -1);
  EXPECT_EQ(createDirectory(dir.file("a/b")), -1);
}

TEST(SystemPath, IsCutAtTheFirstNul) {
  testing::TemporaryDirectory dir;
  ASSERT_TRUE(filesWrite(dir.file("f"), "x"sv));
  // The length argument keeps the embedded NUL. The path is cut there, so "/../nothing" is never
  // seen and the file itself is found.
  std::string withTail = dir.file("f") + std::string("\0/../nothing", 12);
  EXPECT_TRUE(pathExists(withTail));
  EXPECT_EQ(systemPath("a\0b"sv), "a");
}

TEST(ParentDirectory, KeepsEverythingBeforeTheLastSlash) {
  // With no slash the parent is "."; with only a leading slash it is "/".
  EXPECT_EQ(parentDirectory("name"), ".");
  EXPECT_EQ(parentDirectory("/name"), "/");
  EXPECT_EQ(parentDirectory("a/b/c"), "a/b");
}

TEST(PathExistsExactName, ComparesTheLastComponentByteForByte) {
  testing::TemporaryDirectory dir;
  ASSERT_TRUE(filesWrite(dir.file("Data.txt"), "x"sv));
  ASSERT_EQ(createDirectory(dir.file("Sub")), 0);
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {dir.file("Data.txt"), true},
      {dir.file("data.txt"), false},
      {dir.file("DATA.TXT"), false},
      {dir.file("Data.tx?"), false},
      {dir.file("*"), false},
      {dir.file("Sub"), true},
      {dir.file("Sub/"), true},  // empty component: pathExists
      {dir.file("Sub/."), true},
      {dir.file("Sub/.."), true},
      {dir.file("missing/"), false},
      {dir.file("missing"), false},
  };
  // The last component must match byte for byte: case differences and wildcard characters do not
  // match. A trailing slash, ".", and ".." fall back to plain existence.
  for (const Case& c : cases) EXPECT_EQ(pathExistsExactName(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace ot
