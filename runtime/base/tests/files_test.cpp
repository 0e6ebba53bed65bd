#include "runtime/base/files.h"
#include "runtime/base/files_read_into.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using namespace std::string_view_literals;

std::vector<uint8_t> pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* d = ::opendir(directory.c_str());
  while (const dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  ::closedir(d);
  return names;
}

// In a child process: saves 1 MiB with files limited to 4 KiB; exits 0 when
// the save answered false.
void saveUnderSizeLimit(const std::string& path) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::exit(filesWriteAtomic(path, pattern(1 << 20)) ? 1 : 0);
}

class FilesTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory dir_;
};

TEST_F(FilesTest, WriteThenReadGivesTheSameBytes) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20}) {
    std::vector<uint8_t> bytes = pattern(length);
    ASSERT_TRUE(filesWrite(dir_.file("f"), bytes));
    EXPECT_EQ(filesRead(dir_.file("f")), bytes) << length;
  }
}

TEST_F(FilesTest, WriteEmptiesALongerOldFile) {
  ASSERT_TRUE(filesWrite(dir_.file("f"), "a much longer old content"sv));
  ASSERT_TRUE(filesWrite(dir_.file("f"), "new"sv));
  EXPECT_EQ(filesReadText(dir_.file("f")), "new");
}

TEST_F(FilesTest, EmptyWriteMakesAnEmptyFile) {
  ASSERT_TRUE(filesWrite(dir_.file("empty"), std::span<const uint8_t>{}));
  EXPECT_TRUE(filesExists(dir_.file("empty")));
  EXPECT_EQ(filesRead(dir_.file("empty")), std::vector<uint8_t>{});
  EXPECT_EQ(filesReadText(dir_.file("empty")), "");
}

TEST_F(FilesTest, ReadTextKeepsEveryByte) {
  std::string text("line\r\n\0tail", 11);
  ASSERT_TRUE(filesWrite(dir_.file("t"), text));
  EXPECT_EQ(filesReadText(dir_.file("t")), text);
}

TEST_F(FilesTest, FailuresAreNone) {
  EXPECT_EQ(filesRead(dir_.file("missing")), std::nullopt);
  EXPECT_EQ(filesReadText(dir_.file("missing")), std::nullopt);
  EXPECT_EQ(filesRead(dir_.path()), std::nullopt) << "a directory gives no bytes";
  EXPECT_EQ(filesRead(""), std::nullopt);
  EXPECT_FALSE(filesWrite(dir_.file("missing/f"), "x"sv));
  EXPECT_FALSE(filesWrite(dir_.path(), "x"sv));
}

// A file whose size the system does not know ahead (a pipe) is read by
// growing the buffer until the writer closes.
TEST_F(FilesTest, ReadsAFifoOfUnknownSizeWhole) {
  std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> bytes = pattern(100000);
  std::thread writer([&] { filesWrite(fifo, bytes); });
  std::optional<std::vector<uint8_t>> got = filesRead(fifo);
  writer.join();
  EXPECT_EQ(got, bytes);
}

// Address space for a byte buffer of up to 4 GiB, reserved without memory
// behind it: a page costs only when something is written to it.
class ReservedBytes {
 public:
  static constexpr size_t kCapacity = size_t{1} << 32;

  ReservedBytes()
      : base_(static_cast<uint8_t*>(::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))) {
    if (base_ == MAP_FAILED) std::abort();
  }
  ~ReservedBytes() {
    if (base_ != nullptr) ::munmap(base_, kCapacity);
  }
  ReservedBytes(ReservedBytes&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(other.size_) {}

  void resize(size_t size) {
    if (size > kCapacity) std::abort();
    size_ = size;
  }
  size_t size() const { return size_; }
  uint8_t* data() { return base_; }

 private:
  uint8_t* base_;
  size_t size_ = 0;
};

// A file of `size` bytes read as the system reads one: at most 0x7ffff000
// bytes a call. Only its last three bytes, "end", are written out; the rest
// stand for bytes that would cost gigabytes of fresh memory to move.
struct LargeFile {
  uint64_t size;
  uint64_t offset = 0;

  int64_t operator()(void* into, size_t count) {
    uint64_t n = std::min<uint64_t>({count, size - offset, 0x7ffff000});
    for (uint64_t at = std::max(offset, size - 3); at < offset + n; ++at) {
      static_cast<char*>(into)[at - offset] = "end"[at - (size - 3)];
    }
    offset += n;
    return static_cast<int64_t>(n);
  }
};

// Sizes past 2^31 must not pass through a signed 32-bit count anywhere on
// the way: the buffer's first size, its growth and every read; one byte past
// the 32-bit limit fails.
TEST_F(FilesTest, FileOfTwoGibibytesOrMoreStillReadsWhole) {
  struct Case {
    uint64_t size;
    uint64_t expected;  // the size known ahead, 0 when unknown (the buffer grows)
    bool whole;
  };
  const uint64_t twoGibibytes = uint64_t{1} << 31;
  for (Case c : {Case{twoGibibytes + 3, twoGibibytes + 3, true}, Case{twoGibibytes + 3, 0, true},
                 Case{kFileBytesMax, kFileBytesMax, true}, Case{kFileBytesMax, 0, true},
                 Case{kFileBytesMax + 1, 0, false}, Case{kFileBytesMax + 1, twoGibibytes, false}}) {
    LargeFile file{c.size};
    ReservedBytes buffer;
    ASSERT_EQ(files_detail::readWhole(file, c.expected, buffer), c.whole) << c.size << " " << c.expected;
    if (!c.whole) continue;
    EXPECT_EQ(buffer.size(), c.size);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()) + c.size - 3, 3), "end");
  }
}

TEST_F(FilesTest, FileOfFourGibibytesOrMoreGivesNone) {
  std::string path = dir_.file("huge");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, int64_t{1} << 32), 0);
  ::close(fd);
  EXPECT_EQ(filesRead(path), std::nullopt);
}

TEST_F(FilesTest, CreateDirectoryAnswersWhetherItExistsAfterwards) {
  EXPECT_TRUE(filesCreateDirectory(dir_.file("d")));
  EXPECT_TRUE(filesCreateDirectory(dir_.file("d"))) << "an existing directory answers true";
  EXPECT_FALSE(filesCreateDirectory(dir_.file("no/parent")));
  EXPECT_FALSE(filesCreateDirectory(""));
  EXPECT_TRUE(filesExists(dir_.file("d")));
  EXPECT_FALSE(filesExists(dir_.file("no")));
}

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  std::string path = dir_.file("store.conf");
  ASSERT_TRUE(filesWriteAtomic(path, "first\n"sv));
  EXPECT_EQ(filesReadText(path), "first\n");
  ASSERT_TRUE(filesWriteAtomic(path, pattern(70000)));
  EXPECT_EQ(filesRead(path), pattern(70000));
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"store.conf"});
}

TEST_F(FilesTest, AtomicWriteOverwritesATemporaryLeftByAnEarlierCrash) {
  std::string path = dir_.file("store.conf");
  std::string stale = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  ASSERT_TRUE(filesWrite(stale, "half a save from a process that died"sv));
  ASSERT_TRUE(filesWriteAtomic(path, "whole\n"sv));
  EXPECT_EQ(filesReadText(path), "whole\n");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"store.conf"});
}

TEST_F(FilesTest, AtomicWriteKeepsThePermissionsOfTheOldFile) {
  std::string path = dir_.file("private");
  ASSERT_TRUE(filesWrite(path, "old"sv));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(filesWriteAtomic(path, "new"sv));
  struct stat facts;
  ASSERT_EQ(::stat(path.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0600u);
}

TEST_F(FilesTest, FailedRenameLeavesTheOldEntryAndNoTemporary) {
  std::string path = dir_.file("taken");
  ASSERT_TRUE(filesCreateDirectory(path));
  ASSERT_TRUE(filesWrite(path + "/inside", "keep"sv));  // a full directory cannot be renamed over
  EXPECT_FALSE(filesWriteAtomic(path, "new"sv));
  EXPECT_EQ(filesReadText(path + "/inside"), "keep");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"taken"});
  EXPECT_FALSE(filesWriteAtomic(dir_.file("missing/f"), "x"sv));
  EXPECT_FALSE(filesWriteAtomic("", "x"sv));
}

// A write that fails half-way (the file-size limit here) must not touch the
// old file: this is what a full disk or a crash during a save looks like.
TEST_F(FilesTest, FailedWriteLeavesTheOldFileIntact) {
  std::string path = dir_.file("pins.conf");
  ASSERT_TRUE(filesWrite(path, "tls.pin.host:7227 = abc\n"sv));
  EXPECT_EXIT(saveUnderSizeLimit(path), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(filesReadText(path), "tls.pin.host:7227 = abc\n");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"pins.conf"});
}

}  // namespace
}  // namespace ot
