#include "runtime/base/populate_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
constexpr size_t kPages = 16;

// Whether this kernel populates pages at all (Linux 5.14 on): one that
// does not refuses the advice as unknown (EINVAL).
bool kernelPopulates() {
  static const bool populates = [] {
    void* probe = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return true;  // let the tests say what fails
    const bool known = madvise(probe, kPage, MADV_POPULATE_WRITE) == 0 || errno != EINVAL;
    munmap(probe, kPage);
    return known;
  }();
  return populates;
}

// A private anonymous mapping of kPages pages, none resident yet. Huge
// pages are kept out of it: one would make all of its pages resident at
// the first touch (where they are always on, or in smaller sizes).
class PopulatePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* mapped = mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    bytes_ = static_cast<uint8_t*>(mapped);
    // EINVAL: a kernel without huge pages, so none to keep out.
    ASSERT_TRUE(madvise(mapped, kPages * kPage, MADV_NOHUGEPAGE) == 0 || errno == EINVAL);
  }
  void TearDown() override {
    if (bytes_ != nullptr) munmap(bytes_, kPages * kPage);
  }

  // Which of the mapping's pages are resident.
  std::vector<bool> resident() const {
    std::vector<unsigned char> pages(kPages);
    EXPECT_EQ(mincore(bytes_, kPages * kPage, pages.data()), 0);
    std::vector<bool> in(kPages);
    for (size_t i = 0; i < kPages; ++i) in[i] = (pages[i] & 1) != 0;
    return in;
  }

  uint8_t* bytes_ = nullptr;
};

// Every page the range touches, and only those, is resident afterwards; a
// range that starts and ends inside pages takes the whole pages.
TEST_F(PopulatePagesTest, TheRangesPagesAndNoOthersBecomeResident) {
  if (!kernelPopulates()) GTEST_SKIP() << "this kernel does not populate pages";
  ASSERT_EQ(resident(), std::vector<bool>(kPages, false));
  ASSERT_TRUE(populatePages(bytes_ + 2 * kPage + 100, 3 * kPage));  // pages 2 to 5
  std::vector<bool> expected(kPages, false);
  for (size_t i = 2; i <= 5; ++i) expected[i] = true;
  EXPECT_EQ(resident(), expected);
  for (size_t i = 2 * kPage; i < 6 * kPage; ++i) ASSERT_EQ(bytes_[i], 0) << i;
}

// Bytes already written are kept, in the page the range starts in too.
TEST_F(PopulatePagesTest, WrittenBytesStayAsTheyWere) {
  if (!kernelPopulates()) GTEST_SKIP() << "this kernel does not populate pages";
  std::memset(bytes_ + kPage, 0x5a, kPage);
  ASSERT_TRUE(populatePages(bytes_ + kPage + kPage / 2, 4 * kPage));
  for (size_t i = kPage; i < 2 * kPage; ++i) ASSERT_EQ(bytes_[i], 0x5a) << i;
  for (size_t i = 2 * kPage; i < 6 * kPage; ++i) ASSERT_EQ(bytes_[i], 0) << i;
}

// Memory that cannot be written is not made so: the call says it could not.
// An empty range asks for nothing.
TEST_F(PopulatePagesTest, AReadOnlyRangeFailsAndAnEmptyOneIsDone) {
  ASSERT_EQ(mprotect(bytes_, kPage, PROT_READ), 0);
  EXPECT_FALSE(populatePages(bytes_, kPage));
  EXPECT_TRUE(populatePages(bytes_, 0));
  EXPECT_EQ(resident(), std::vector<bool>(kPages, false));
}

}  // namespace
}  // namespace ot
