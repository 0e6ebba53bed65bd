// The write watch: arming, the one fault per write period from any thread,
// kernel writes failing with EFAULT, and faults that are not ours ending the
// process as they would without the handler.
#include "par/host_array/host_array_watch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "par/host_array/host_array.h"
#include "par/host_array/host_array_regions.h"
#include "runtime/testing/sanitizers.h"

namespace ot {
namespace {

constexpr size_t kBytes = 1 << 20;

class WriteWatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setLargeArraysOnHeapForTesting(GetParam());
    owner_.reset(allocLargeArray(kBytes, 1, nullptr));
    array_ = static_cast<volatile unsigned char*>(owner_.get());
    ASSERT_NE(owner_, nullptr);
  }
  void TearDown() override { setLargeArraysOnHeapForTesting(false); }
  void* array() const { return owner_.get(); }

  LargeArrayPtr owner_;
  volatile unsigned char* array_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Placement, WriteWatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Heap" : "Twin"; });

TEST_P(WriteWatchTest, ReadsNeverTripAndTheFirstWriteTripsOnce) {
  array_[5] = 9;
  ASSERT_TRUE(watchWrites(array()));
  EXPECT_FALSE(wasWritten(array()));
  uint64_t trips = writeWatchTrips();
  unsigned sum = 0;
  for (size_t i = 0; i < kBytes; i += 4096) sum += array_[i];
  EXPECT_EQ(sum + array_[5], 9u);
  EXPECT_FALSE(wasWritten(array()));
  EXPECT_EQ(writeWatchTrips(), trips);

  array_[kBytes - 1] = 1;  // the last byte: the whole array is lifted at once
  array_[0] = 2;
  EXPECT_EQ(array_[kBytes - 1], 1);
  EXPECT_EQ(array_[0], 2);
  EXPECT_TRUE(wasWritten(array()));
  EXPECT_EQ(writeWatchTrips(), trips + 1);
}

TEST_P(WriteWatchTest, UnwatchDisarmsWithoutAFault) {
  ASSERT_TRUE(watchWrites(array()));
  uint64_t trips = writeWatchTrips();
  unwatchWrites(array());
  EXPECT_TRUE(wasWritten(array()));
  array_[100] = 3;
  EXPECT_EQ(writeWatchTrips(), trips);
  unwatchWrites(array());  // not armed: nothing
  EXPECT_EQ(array_[100], 3);
}

TEST_P(WriteWatchTest, ArmsOnlyARegisteredStart) {
  auto* start = static_cast<char*>(array());
  EXPECT_FALSE(watchWrites(start + 16384));
  EXPECT_FALSE(watchWrites(nullptr));
  std::vector<char> small(1024);
  EXPECT_FALSE(watchWrites(small.data()));
  EXPECT_TRUE(wasWritten(small.data()));
  EXPECT_TRUE(wasWritten(start + 8));
}

TEST_P(WriteWatchTest, AWriteFromAnotherThreadIsLetThroughAfterOneFault) {
  ASSERT_TRUE(watchWrites(array()));
  uint64_t trips = writeWatchTrips();
  std::thread writer([this] {
    for (size_t i = 0; i < kBytes; i += 512) array_[i] = static_cast<unsigned char>(i / 512);
  });
  writer.join();
  for (size_t i = 0; i < kBytes; i += 512) ASSERT_EQ(array_[i], static_cast<unsigned char>(i / 512));
  EXPECT_TRUE(wasWritten(array()));
  EXPECT_EQ(writeWatchTrips(), trips + 1);
}

TEST_P(WriteWatchTest, EightThreadsFirstWritingAtOnceKeepTheirData) {
  constexpr int kThreads = 8;
  constexpr size_t kShare = kBytes / kThreads;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(watchWrites(array()));
    uint64_t trips = writeWatchTrips();
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (size_t i = t * kShare; i < (t + 1) * kShare; ++i) array_[i] = static_cast<unsigned char>(t + round);
      });
    }
    for (auto& writer : writers) writer.join();
    for (size_t i = 0; i < kBytes; ++i) {
      ASSERT_EQ(array_[i], static_cast<unsigned char>(i / kShare + round)) << "round " << round << " byte " << i;
    }
    EXPECT_TRUE(wasWritten(array()));
    EXPECT_EQ(writeWatchTrips(), trips + 1);
  }
}

TEST_P(WriteWatchTest, KernelWritesIntoAnArmedArrayFailWithEfault) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "abcd", 4), 4);
  ASSERT_TRUE(watchWrites(array()));
  errno = 0;
  EXPECT_EQ(read(pipeEnds[0], array(), 4), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_FALSE(wasWritten(array()));  // the kernel's write does not trip the watch
  // Through the twin view, or once unwatched, the same read lands.
  void* target = twinAddress(array());
  if (target == nullptr) {
    unwatchWrites(array());
    target = array();
  }
  EXPECT_EQ(read(pipeEnds[0], target, 4), 4);
  EXPECT_EQ(std::memcmp(array(), "abcd", 4), 0);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST_P(WriteWatchTest, PagesMadeReadOnlyBehindTheWatchAreLiftedByAWrite) {
  ASSERT_TRUE(watchWrites(array()));
  array_[0] = 1;  // tripped
  ASSERT_EQ(mprotect(array(), kBytes, PROT_READ), 0);
  array_[1] = 2;
  EXPECT_EQ(array_[1], 2);
}

// --- faults that are not ours --------------------------------------------

// How a SIGSEGV that is not ours ends the process: by the signal, or, under
// a sanitizer (whose deadly-signal handler was installed before ours, or
// stays in front of every handler under ThreadSanitizer), by its report.
#if defined(OT_ADDRESS_SANITIZER)
#define EXPECT_DIES_OF_SEGV(statement) \
  EXPECT_EXIT(statement, ::testing::ExitedWithCode(1), "AddressSanitizer: SEGV")
#elif defined(OT_THREAD_SANITIZER)
#define EXPECT_DIES_OF_SEGV(statement) \
  EXPECT_EXIT(statement, ::testing::ExitedWithCode(66), "ThreadSanitizer: SEGV")
#else
#define EXPECT_DIES_OF_SEGV(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGSEGV), "")
#endif

// Installs the fault handler, as the first arming in the process does.
void installHandler() {
  static LargeArrayPtr armed(allocLargeArray(65536, 1, nullptr));
  ASSERT_TRUE(watchWrites(armed.get()));
}

volatile unsigned char* readOnlyPage() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<volatile unsigned char*>(page);
}

struct ForeignFault {
  const char* name;
  std::function<void()> fault;
};

void PrintTo(const ForeignFault& fault, std::ostream* out) { *out << fault.name; }

class ForeignFaultTest : public ::testing::TestWithParam<ForeignFault> {};

TEST_P(ForeignFaultTest, EndsTheProcessWithSigsegv) {
  installHandler();
  EXPECT_DIES_OF_SEGV(GetParam().fault());
}

const ForeignFault kForeignFaults[] = {
    {"WriteToAReadOnlyPageOutsideEveryArray", [] { readOnlyPage()[0] = 1; }},
    {"WriteToAnUnmappedAddress",
     [] {
       volatile unsigned char* page = readOnlyPage();
       munmap(const_cast<unsigned char*>(page), 4096);
       page[0] = 1;
     }},
    {"ReadOfAnArrayMadeInaccessible",
     [] {
       auto* array = static_cast<volatile unsigned char*>(allocLargeArray(65536, 1, nullptr));
       mprotect(const_cast<unsigned char*>(array), 65536, PROT_NONE);
       std::printf("%d\n", array[10]);
     }},
    {"WriteToARegisteredRangeThatCannotBeMadeWritable",
     [] {
       // A shared read-only file mapping: mprotect cannot make it writable,
       // so lifting the protection fails and the fault must not be retried.
       char path[] = "/tmp/host-array-watch-XXXXXX";
       int fd = mkstemp(path);
       (void)!ftruncate(fd, 65536);
       int readOnly = open(path, O_RDONLY);
       unlink(path);
       void* view = mmap(nullptr, 65536, PROT_READ, MAP_SHARED, readOnly, 0);
       auto start = reinterpret_cast<uintptr_t>(view);
       {
         RegionTableLock lock;
         insertRegion(start, start + 65536);
       }
       static_cast<volatile unsigned char*>(view)[100] = 1;
     }},
    {"RaisedByAnotherCaller", [] { raise(SIGSEGV); }},
};

INSTANTIATE_TEST_SUITE_P(Faults, ForeignFaultTest, ::testing::ValuesIn(kForeignFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ot
