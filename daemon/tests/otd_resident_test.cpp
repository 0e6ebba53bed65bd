// What otd holds while several links send it large arrays at once: otd as a
// subprocess (over fake GPU workers, otd_on_fake_gpus), its block-memory
// budget set small (OT_TEST_BLOCK_MEMORY_MB) and its cache too (-cache), its
// resident memory read from /proc. It never passes the budget plus the
// cache's capacity plus a stated overhead (TLS sessions, threads, frame
// buffers, the allocator's slack), whether the arrays come at full rate or
// their last bytes are held back, nor while links send long block
// descriptions. Before, each large array's copy for the cache was made on
// every link that saw the cache's free room, and none of it was counted;
// nor were the descriptions in flight. Release builds only: under the sanitizers resident
// figures mean nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "daemon/testing/otd_process.h"
#include "daemon/testing/resident_memory.h"
#include "daemon/testing/scripted_program.h"
#include "daemon/testing/table_block.h"
#include "protocol/block_messages.h"
#include "protocol/testing/raw_frames.h"
#include "runtime/base/host_facts.h"

namespace ot::otd_resident_test {
namespace {

using testing::Bytes;
using testing::OfferedBlock;
using testing::OtdProcess;
using testing::ProgramLinks;
using testing::ScriptedPeer;
using testing::TableBlock;

constexpr int64_t kBudgetMb = 48;
constexpr int64_t kCacheMb = 16;
constexpr int64_t kOverheadMb = 8;
// What a link that holds its array back keeps of it.
constexpr size_t kHeldBackTail = 4 << 10;

std::string procFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// A process's peak resident bytes since the last reset (VmHWM); -1 when
// unreadable.
int64_t peakResidentBytes(pid_t pid) {
  std::ifstream status(procFile(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) << 10;
  }
  return -1;
}

// Sets a process's peak back to what is resident now; false when the
// system does not let it.
bool resetPeakResident(pid_t pid) {
  std::ofstream clear(procFile(pid, "clear_refs"));
  clear << "5";
  clear.flush();
  return clear.good();
}

// A program's control link alone, with its PREPARE answered by NEED; the
// DATA frame for it.
struct DataLink {
  std::unique_ptr<ScriptedPeer> control;
  Bytes frame;
};

std::optional<DataLink> openDataLink(uint16_t port, const OfferedBlock& offered) {
  DataLink link;
  link.control = ScriptedPeer::connectTo("127.0.0.1", port);
  if (!link.control || !link.control->openControlLink("", dataLayout())) return std::nullopt;
  if (!link.control->send(FrameKind::Prepare, offered.prepare(4096))) return std::nullopt;
  std::optional<Bytes> need = link.control->expect(FrameKind::Need, 10000);
  if (!need || readNeedList(*need).empty()) return std::nullopt;
  link.frame = testing::frameBytes("DATA", offered.data(*need));
  return link;
}

// otd over fake GPUs with the small budget and cache above.
OtdProcess::Options smallOtd() {
  OtdProcess::Options options;
  options.program = "otd_on_fake_gpus";
  options.arguments = std::vector<std::string>{"-no-mdns", "-port",
                                               std::to_string(OtdProcess::freePort()), "-cache",
                                               std::to_string(kCacheMb)};
  options.environment = {{"OT_TEST_BLOCK_MEMORY_MB", std::to_string(kBudgetMb)}};
  return options;
}

constexpr int64_t kBound = (kBudgetMb + kCacheMb + kOverheadMb) << 20;

TEST(OtdResident, StaysWithinTheBudgetsWhileManyLinksSendLargeArrays) {
  if (!testing::kResidentFiguresTell) GTEST_SKIP() << "resident figures mean nothing here";
  OtdProcess otd(smallOtd());
  ASSERT_TRUE(otd.start()) << otd.output();

  struct Case {
    const char* name;
    int links;
    int64_t tableBytes;
    bool holdsBack;  // the last bytes of each array stay back a while
  };
  const Case cases[] = {
      {"four arrays of 12 MiB, their last 4 KiB held back", 4, int64_t{12} << 20, true},
      {"four arrays of 12 MiB at full rate", 4, int64_t{12} << 20, false},
      {"two arrays of 24 MiB, larger than the cache, at full rate", 2, int64_t{24} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TableBlock>> tables;
    std::vector<std::unique_ptr<OfferedBlock>> offers;
    for (int i = 0; i < c.links; ++i) {
      tables.push_back(std::make_unique<TableBlock>(4096, std::string(c.name) + std::to_string(i),
                                                    "tbl", c.tableBytes / 4));
      offers.push_back(std::make_unique<OfferedBlock>(*tables.back(), 4096));
    }
    const int64_t noLinks = testing::residentBytes(otd.pid());
    std::vector<DataLink> links;
    for (int i = 0; i < c.links; ++i) {
      std::optional<DataLink> link = openDataLink(otd.port(), *offers[i]);
      ASSERT_TRUE(link) << i;
      links.push_back(std::move(*link));
    }
    const int64_t before = testing::residentBytes(otd.pid());
    ASSERT_TRUE(resetPeakResident(otd.pid()));
    // Each link's thread sends its DATA; one that holds back waits, its
    // last bytes unsent, until every link has sent the rest. At full rate
    // each waits for its ANSWER and lets the GPUs go, so the next is
    // answered.
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (DataLink& link : links) {
      senders.emplace_back([&] {
        const Bytes& frame = link.frame;
        if (c.holdsBack) {
          if (link.control->sendRaw(std::span<const uint8_t>(frame.data(), frame.size() - kHeldBackTail))) {
            ++sent;
          }
        } else if (link.control->sendRaw(frame) && link.control->expect(FrameKind::Answer, 20000)) {
          ++sent;
          link.control->close();
        }
      });
    }
    for (std::thread& t : senders) t.join();
    // What was sent is in once the last piece is: the daemon charges and
    // reads 64 KiB at a time, so a held-back array waits in its last piece.
    if (c.holdsBack) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int64_t peak = peakResidentBytes(otd.pid()) - before;
    EXPECT_EQ(sent.load(), c.links);
    EXPECT_LE(peak, kBound) << "peak " << (peak >> 20) << " MiB";
    std::fprintf(stderr,
                 "[ figure ] %s: otd's peak %lld MiB over the start, bound %lld MiB; its links "
                 "cost %lld KiB before\n",
                 c.name, static_cast<long long>(peak >> 20), static_cast<long long>(kBound >> 20),
                 static_cast<long long>((before - noLinks) >> 10));
    for (DataLink& link : links) link.control->close();
  }
}

// Long block descriptions in flight are charged to the block budget from
// their headers: eight links each send a 20 MiB PREPARE but its last 4 KiB,
// and only the two the 48 MiB budget grants are read; the others are
// closed at their headers. Before, all eight were read, 160 MiB beside
// every budget.
TEST(OtdResident, LongDescriptionsInFlightAreChargedToTheBlockBudget) {
  if (!testing::kResidentFiguresTell) GTEST_SKIP() << "resident figures mean nothing here";
  OtdProcess otd(smallOtd());
  ASSERT_TRUE(otd.start()) << otd.output();
  constexpr int kLinks = 8;
  constexpr size_t kDescription = size_t{20} << 20;
  constexpr int kGranted = static_cast<int>((kBudgetMb << 20) / kDescription);
  std::vector<std::unique_ptr<ScriptedPeer>> links;
  for (int i = 0; i < kLinks; ++i) {
    std::unique_ptr<ScriptedPeer> link = ScriptedPeer::connectTo("127.0.0.1", otd.port());
    ASSERT_TRUE(link && link->openControlLink("", dataLayout())) << i;
    links.push_back(std::move(link));
  }
  const int64_t before = testing::residentBytes(otd.pid());
  ASSERT_TRUE(resetPeakResident(otd.pid()));
  const Bytes frame = testing::frameBytes(kindWord(FrameKind::Prepare), Bytes(kDescription, 7));
  std::vector<std::thread> senders;
  for (std::unique_ptr<ScriptedPeer>& link : links) {
    senders.emplace_back([&] {
      // A link closed at its header fails here; it is counted below.
      link->sendRaw(std::span<const uint8_t>(frame.data(), frame.size() - kHeldBackTail));
    });
  }
  for (std::thread& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int64_t peak = peakResidentBytes(otd.pid()) - before;
  int closed = 0;
  for (std::unique_ptr<ScriptedPeer>& link : links) closed += link->closedWithin(200) ? 1 : 0;
  EXPECT_EQ(closed, kLinks - kGranted);
  EXPECT_LE(peak, kBound) << "peak " << (peak >> 20) << " MiB";
  std::fprintf(stderr, "[ figure ] %d links, a 20 MiB PREPARE each held back: otd's peak %lld MiB "
               "over the start, bound %lld MiB; %d links closed\n",
               kLinks, static_cast<long long>(peak >> 20), static_cast<long long>(kBound >> 20),
               closed);
  for (std::unique_ptr<ScriptedPeer>& link : links) link->close();
  EXPECT_NE(otd.output().find("otd: the daemon has no memory for a block; closing"), std::string::npos);
}

}  // namespace
}  // namespace ot::otd_resident_test
