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
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/sessions/daemon_memory_bound.h"
#include "daemon/testing/otd_process.h"
#include "daemon/testing/resident_memory.h"
#include "daemon/testing/scripted_program.h"
#include "daemon/testing/table_block.h"
#include "protocol/block_messages.h"
#include "protocol/heartbeat.h"
#include "protocol/testing/raw_frames.h"
#include "protocol/testing/spelled_description.h"
#include "runtime/base/host_facts.h"
#include "runtime/frame/frame_fields.h"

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
// None of smallOtd's links gets results: a small result bound keeps its
// bound close to what the links can take.
constexpr int64_t kResultBoundMb = 1;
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

// A process's threads now; -1 when unreadable.
int64_t threadsOf(pid_t pid) {
  std::ifstream status(procFile(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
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
  options.environment = {{"OT_TEST_BLOCK_MEMORY_MB", std::to_string(kBudgetMb)},
                         {"OT_TEST_RESULT_BOUND_MB", std::to_string(kResultBoundMb)}};
  return options;
}

// smallOtd's settings, before its links and their frames.
DaemonMemorySettings smallOtdSettings() {
  return {.resultBoundBytes = uint64_t{kResultBoundMb} << 20,
          .cacheBytes = uint64_t{kCacheMb} << 20,
          .blockMemoryBytes = uint64_t{kBudgetMb} << 20};
}

// What otd may hold over what it held with no link: its bound and a stated
// overhead (TLS sessions, threads, a frame being read, the allocator's
// slack).
int64_t heldBound(const DaemonMemoryBound& bound) {
  return static_cast<int64_t>(bound.total()) + (kOverheadMb << 20);
}

// The bound's terms, in MiB, for a figure line.
std::string termsOf(const DaemonMemoryBound& bound) {
  char text[256];
  std::snprintf(text, sizeof text,
                "results %llu, cache %llu, block copies %llu, open links' buffers %llu, spare "
                "buffers %llu, kept bodies %llu, overhead %lld",
                static_cast<unsigned long long>(bound.resultBodies >> 20),
                static_cast<unsigned long long>(bound.cache >> 20),
                static_cast<unsigned long long>(bound.blockCopies >> 20),
                static_cast<unsigned long long>(bound.linkBuffers >> 20),
                static_cast<unsigned long long>(bound.spareBuffers >> 20),
                static_cast<unsigned long long>(bound.keptBodies >> 20),
                static_cast<long long>(kOverheadMb));
  return text;
}

// The bytes waiting unread in otd's receive queues of its links on `port`,
// the most of any one (/proc/net/tcp and tcp6: local port, state, queues);
// -1 when neither file could be read.
int64_t mostUnreadOnLinks(uint16_t port) {
  int64_t most = -1;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    if (!std::getline(lines, line)) continue;  // the heading
    most = std::max<int64_t>(most, 0);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port ||
          state != "01") {  // established
        continue;
      }
      most = std::max<int64_t>(most, std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
  }
  return most;
}

// Waits until otd has read what its links on `port` sent, but for the piece
// it waits in (it charges and reads 64 KiB at a time); false when it has not
// within 20 s.
bool otdHasReadWhatCame(uint16_t port) {
  constexpr int64_t kPieceBytes = 64 << 10;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const int64_t unread = mostUnreadOnLinks(port);
    if (unread >= 0 && unread <= kPieceBytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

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
    // Each link runs its block; its frame buffers hold its PREPARE (a DATA
    // frame's arrays go straight into the block's copies).
    DaemonMemorySettings settings = smallOtdSettings();
    settings.linksRunningBlocks = static_cast<uint64_t>(c.links);
    settings.payloadSizes = {offers[0]->prepare(4096).size()};
    const DaemonMemoryBound promised = daemonMemoryBound(settings);
    const int64_t bound = heldBound(promised);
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
    // A held-back array is in but for the piece the daemon waits in.
    if (c.holdsBack) {
      EXPECT_TRUE(otdHasReadWhatCame(otd.port()));
    }
    const int64_t peak = peakResidentBytes(otd.pid()) - before;
    EXPECT_EQ(sent.load(), c.links);
    EXPECT_LE(peak, bound) << "peak " << (peak >> 20) << " MiB";
    std::fprintf(stderr,
                 "[ figure ] %s: otd's peak %lld MiB over the start, bound %lld MiB (%s); its "
                 "links cost %lld KiB before\n",
                 c.name, static_cast<long long>(peak >> 20), static_cast<long long>(bound >> 20),
                 termsOf(promised).c_str(), static_cast<long long>((before - noLinks) >> 10));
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
  EXPECT_TRUE(otdHasReadWhatCame(otd.port()));
  const int64_t peak = peakResidentBytes(otd.pid()) - before;
  int closed = 0;
  for (std::unique_ptr<ScriptedPeer>& link : links) closed += link->closedWithin(200) ? 1 : 0;
  // A description in flight is in a link's frame buffer, charged to the
  // block budget: the links' buffers count what they held before it.
  DaemonMemorySettings settings = smallOtdSettings();
  settings.idleLinks = kLinks;
  const DaemonMemoryBound promised = daemonMemoryBound(settings);
  const int64_t bound = heldBound(promised);
  EXPECT_EQ(closed, kLinks - kGranted);
  EXPECT_LE(peak, bound) << "peak " << (peak >> 20) << " MiB";
  std::fprintf(stderr, "[ figure ] %d links, a 20 MiB PREPARE each held back: otd's peak %lld MiB "
               "over the start, bound %lld MiB (%s); %d links closed\n",
               kLinks, static_cast<long long>(peak >> 20), static_cast<long long>(bound >> 20),
               termsOf(promised).c_str(), closed);
  for (std::unique_ptr<ScriptedPeer>& link : links) link->close();
  EXPECT_NE(otd.output().find("otd: the daemon has no memory for a block; closing"), std::string::npos);
}


// Links that each sent one HOLDS with a field of `unknownBytes` the daemon
// does not know (skipped; the junk description declined) and had it
// answered, then idle; fewer, after the failure, when one could not.
std::vector<std::unique_ptr<ScriptedPeer>> idleLinks(uint16_t port, int count, uint32_t unknownBytes) {
  testing::SpelledDescription junk;
  junk.source = "junk";
  Bytes holds = holdsPayload(junk.bytes());
  appendFieldName(holds, "XTRA");
  appendU32(holds, unknownBytes);
  holds.resize(holds.size() + unknownBytes, 'x');
  std::vector<std::unique_ptr<ScriptedPeer>> links;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<ScriptedPeer> link = ScriptedPeer::connectTo("127.0.0.1", port);
    if (!link || !link->openControlLink("", dataLayout()) || !link->send(FrameKind::Holds, holds) ||
        !link->expect(FrameKind::Answer, 10000)) {
      ADD_FAILURE() << "link " << i << " did not get its HOLDS answered";
      break;
    }
    links.push_back(std::move(link));
  }
  return links;
}

// Every link still answers a PING: each has handled its frames before it,
// and let their buffers go as an idle link does.
void stillServed(std::vector<std::unique_ptr<ScriptedPeer>>& links) {
  for (std::unique_ptr<ScriptedPeer>& link : links) {
    EXPECT_TRUE(link->send(FrameKind::Ping, pingPayload({.sent = 1, .kind = 0, .padBytes = 0})) &&
                link->expect(FrameKind::Pong, 5000))
        << "still served";
  }
}

// The HOLDS payload idleLinks sends with a field of `unknownBytes`.
uint64_t idleLinksPayload(uint32_t unknownBytes) {
  testing::SpelledDescription junk;
  junk.source = "junk";
  return holdsPayload(junk.bytes()).size() + kFieldHeaderBytes + unknownBytes;
}

// Links that idle after one large frame give its memory back: eight links
// each send a HOLDS with a 24 MiB field the daemon does not know (declined),
// then idle. A link that runs no
// block keeps 1 MiB of frame buffer at most; the rest goes to the spare
// frame buffers (two of up to 32 MiB) or is freed, so otd holds no more
// than the spares' bound and a stated overhead however many links idle.
// Before, each idle link kept its 24 MiB.
TEST(OtdResident, LinksIdlingAfterALargeFrameKeepNoLargeBuffer) {
  if (!testing::kResidentFiguresTell) GTEST_SKIP() << "resident figures mean nothing here";
  OtdProcess otd(smallOtd());
  ASSERT_TRUE(otd.start()) << otd.output();
  constexpr int kLinks = 8;
  constexpr uint32_t kUnknownBytes = 24u << 20;
  const int64_t noLinks = testing::residentBytes(otd.pid());
  std::vector<std::unique_ptr<ScriptedPeer>> links = idleLinks(otd.port(), kLinks, kUnknownBytes);
  ASSERT_EQ(links.size(), size_t{kLinks});
  stillServed(links);
  const int64_t held = testing::residentBytes(otd.pid()) - noLinks;
  DaemonMemorySettings settings = smallOtdSettings();
  settings.idleLinks = kLinks;
  settings.payloadSizes = {idleLinksPayload(kUnknownBytes)};
  const DaemonMemoryBound promised = daemonMemoryBound(settings);
  const int64_t bound = heldBound(promised);
  EXPECT_LE(held, bound) << "otd holds " << (held >> 20) << " MiB";
  std::fprintf(stderr, "[ figure ] %d links idle after a 24 MiB HOLDS each: otd holds %lld MiB over "
               "its start, bound %lld MiB (%s)\n", kLinks, static_cast<long long>(held >> 20),
               static_cast<long long>(bound >> 20), termsOf(promised).c_str());
  for (std::unique_ptr<ScriptedPeer>& link : links) link->close();
}

// Many links each send one HOLDS of 1,000 KiB (under what a description
// may take uncharged) and then idle: each would keep its frame buffer of
// 1,000 KiB, for as many links as come. What idle links keep past a small
// buffer each has one daemon-wide bound (set to 8 MiB here, 64 MiB in otd),
// past which a link keeps no more than the small one: otd holds no more
// than that bound, the spare frame buffers' and a stated overhead a link
// (its TLS session, its two threads' stacks, the small buffer) over what it
// held with none. Before, 300 links held about 300 MiB more.
TEST(OtdResident, ManyIdleLinksKeepFrameBuffersWithinTheDaemonWideBound) {
  if (!testing::kResidentFiguresTell) GTEST_SKIP() << "resident figures mean nothing here";
  constexpr int kLinks = 300;
  constexpr uint32_t kUnknownBytes = 1000u << 10;
  constexpr int64_t kIdleBoundMb = 8;
  constexpr int64_t kLinkOverheadKb = 256;
  OtdProcess::Options options = smallOtd();
  options.environment.push_back({"OT_TEST_IDLE_FRAME_BOUND_MB", std::to_string(kIdleBoundMb)});
  OtdProcess otd(options);
  ASSERT_TRUE(otd.start()) << otd.output();
  const int64_t noLinks = testing::residentBytes(otd.pid());
  const int64_t threadsBefore = threadsOf(otd.pid());
  std::vector<std::unique_ptr<ScriptedPeer>> links = idleLinks(otd.port(), kLinks, kUnknownBytes);
  ASSERT_EQ(links.size(), size_t{kLinks});
  stillServed(links);
  const int64_t held = testing::residentBytes(otd.pid()) - noLinks;
  DaemonMemorySettings settings = smallOtdSettings();
  settings.idleFrameBuffersBytes = uint64_t{kIdleBoundMb} << 20;
  settings.idleLinks = kLinks;
  settings.payloadSizes = {idleLinksPayload(kUnknownBytes)};
  const DaemonMemoryBound promised = daemonMemoryBound(settings);
  const int64_t bound = heldBound(promised) + int64_t{kLinks} * (kLinkOverheadKb << 10);
  EXPECT_LE(held, bound) << "otd holds " << (held >> 20) << " MiB";
  std::fprintf(stderr, "[ figure ] %d links idle after a 1,000 KiB HOLDS each: otd holds %lld MiB over "
               "its start, bound %lld MiB (%s, %lld KiB a link), and %lld threads more\n", kLinks,
               static_cast<long long>(held >> 20), static_cast<long long>(bound >> 20),
               termsOf(promised).c_str(), static_cast<long long>(kLinkOverheadKb),
               static_cast<long long>(threadsOf(otd.pid()) - threadsBefore));
  for (std::unique_ptr<ScriptedPeer>& link : links) link->close();
}

// A program whose results link reads slowly: one 8 MiB result body, read
// 2 KiB a second through a 16 KiB receive buffer, its block ended once the
// first bytes came.
constexpr int64_t kSlowBodyItems = int64_t{1} << 21;
constexpr std::string_view kResultsNotTaken = "otd: the program does not take its results; closing";

struct SlowReader {
  std::optional<ProgramLinks> links;
  std::unique_ptr<TableBlock> block;
  std::unique_ptr<OfferedBlock> offered;
  std::thread reading;
  std::atomic<bool> started{false};  // its first bytes came
  std::atomic<bool> stop{false};

  ~SlowReader() { end(); }
  void end() {
    stop = true;
    if (reading.joinable()) reading.join();
    if (links) {
      links->control->close();
      links->results->close();
    }
  }

  bool start(uint16_t port, int index) {
    block = std::make_unique<TableBlock>(kSlowBodyItems, "slow" + std::to_string(index));
    offered = std::make_unique<OfferedBlock>(*block, kSlowBodyItems);
    links = ProgramLinks::open(port);
    if (!links) return false;
    const int small = 16 << 10;
    setsockopt(static_cast<int>(streamSocketHandle(links->results->stream())), SOL_SOCKET, SO_RCVBUF,
               &small, sizeof small);
    if (testing::prepareBlock(*links, *offered, kSlowBodyItems) != std::optional<uint8_t>(1) ||
        !links->control->send(FrameKind::Tile, offered->tile(0, 0, kSlowBodyItems))) {
      return false;
    }
    reading = std::thread([this] {
      uint8_t piece[2048];
      while (!stop) {
        if (!streamReadExact(links->results->stream(), piece, sizeof piece, 200)) {
          if (!streamIsOpen(links->results->stream())) break;
          continue;
        }
        started = true;
        for (int i = 0; i < 5 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!started && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The FINISH's effect (the block ended, its copies and frame buffer
    // given back) is in once a PING after it is answered.
    return started && links->control->send(FrameKind::Finish) && links->ping();
  }
};

// Six programs read their 8 MiB results at 2 KiB/s under a 16 MiB
// daemon-wide result bound, then a program that reads its own runs. A body
// being sent counts in the bound until its last byte went, and its
// session's results wait unread from the last time its reader took bytes:
// the slow readers are ended by the bound's rule as more results come, the
// program is served, and otd holds no more than its bound as its settings
// state it (daemon_memory_bound.h) and a stated overhead over what it held
// with no link. Before, a body was off the count once its send began: 48 MiB
// sat in sends for hours at that rate and nobody was ended: 40 MiB more,
// well past that bound.
TEST(OtdResident, SlowReadersOfLargeResultsAreEndedAtTheResultBound) {
  if (!testing::kResidentFiguresTell) GTEST_SKIP() << "resident figures mean nothing here";
  constexpr int kReaders = 6;
  constexpr int64_t kSlowResultBoundMb = 16;
  // One block's copies at a time: a reader's x and y (8 MiB each) and its
  // table, as the program's own block.
  constexpr int64_t kBlockMemoryMb = 17;
  OtdProcess::Options options = smallOtd();
  options.environment = {{"OT_TEST_BLOCK_MEMORY_MB", std::to_string(kBlockMemoryMb)},
                         {"OT_TEST_RESULT_BOUND_MB", std::to_string(kSlowResultBoundMb)}};
  OtdProcess otd(options);
  ASSERT_TRUE(otd.start()) << otd.output();
  const int64_t noLinks = testing::residentBytes(otd.pid());
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<SlowReader>());
    ASSERT_TRUE(readers.back()->start(otd.port(), i)) << i;
  }
  std::optional<ProgramLinks> program = ProgramLinks::open(otd.port());
  ASSERT_TRUE(program);
  constexpr int64_t kTile = int64_t{1} << 19;  // 2 MiB results
  TableBlock own(4 * kTile, "reads");
  OfferedBlock offered(own, 4 * kTile);
  ASSERT_EQ(testing::prepareBlock(*program, offered, kTile), 1);
  for (int64_t t = 0; t < 4; ++t) {
    ASSERT_TRUE(program->control->send(FrameKind::Tile, offered.tile(t, t * kTile, (t + 1) * kTile)));
  }
  uint64_t programBody = 0;
  for (int64_t t = 0; t < 4; ++t) {
    std::optional<Bytes> done = program->nextDone();
    ASSERT_TRUE(done) << t;
    EXPECT_TRUE(offered.applyResult(*done));
    programBody = std::max<uint64_t>(programBody, done->size());
  }
  EXPECT_TRUE(program->ping()) << "the program that reads goes on";
  const int64_t held = testing::residentBytes(otd.pid()) - noLinks;
  int ended = 0;
  for (auto& reader : readers) ended += reader->links->control->closedWithin(1000) ? 1 : 0;
  // The links: every reader's, idle since its FINISH (one ended may still
  // be closing), and the program's, which runs its block. The frames'
  // payloads: a reader's TILE (its x and y slices; its buffer passes to the
  // spares and on to the program's link), and the program's TILEs.
  const uint64_t readerPayload = readers[0]->offered->tile(0, 0, kSlowBodyItems).size();
  const uint64_t programPayload = offered.tile(0, 0, kTile).size();
  // The result bodies: a reader's one (never sent whole, so never kept),
  // the program's of one tile.
  std::vector<uint64_t> sessionBodies(static_cast<size_t>(kReaders - ended), 0);
  sessionBodies.push_back(programBody);
  const DaemonMemoryBound promised = daemonMemoryBound({
      .resultBoundBytes = uint64_t{kSlowResultBoundMb} << 20,
      .cacheBytes = uint64_t{kCacheMb} << 20,
      .blockMemoryBytes = uint64_t{kBlockMemoryMb} << 20,
      .linksRunningBlocks = 1,
      .idleLinks = kReaders,
      .payloadSizes = {readerPayload, programPayload},
      .sessionBodyBytes = sessionBodies,
  });
  const int64_t bound = heldBound(promised);
  EXPECT_GE(ended, kReaders - 2) << "at most two slow readers' bodies fit the bound";
  EXPECT_LE(held, bound) << "otd holds " << (held >> 20) << " MiB";
  std::fprintf(stderr,
               "[ figure ] %d slow readers of 8 MiB at 2 KiB/s, 16 MiB result bound: %d ended; otd "
               "holds %lld MiB over its start, bound %lld MiB (%s)\n",
               kReaders, ended, static_cast<long long>(held >> 20), static_cast<long long>(bound >> 20),
               termsOf(promised).c_str());
  for (auto& reader : readers) reader->end();
  program->control->close();

  const std::string output = otd.output();
  int closedLines = 0;
  for (size_t at = output.find(kResultsNotTaken); at != std::string::npos;
       at = output.find(kResultsNotTaken, at + 1)) {
    ++closedLines;
  }
  EXPECT_EQ(closedLines, ended);
}

}  // namespace
}  // namespace ot::otd_resident_test
