#include "monitor/feed/feed_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/trace/trace_record.h"
#include "remote/testing/remote_worker_access.h"
#include "runtime/base/clock.h"

namespace ot::feed_snapshot_test {
namespace {

// The snapshot with its clock reading replaced by "T", after checking that
// it parses as JSON and that "t" is the clock's milliseconds.
std::string snapshotOf(MonitorState& state) {
  const int64_t before = monotonicMicros() / 1000;
  const std::string json = buildFeedJson(state);
  const int64_t after = monotonicMicros() / 1000;
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << json;
  if (!parsed.is_discarded()) {
    EXPECT_GE(parsed["t"].get<int64_t>(), before);
    EXPECT_LE(parsed["t"].get<int64_t>(), after);
  }
  return std::regex_replace(json, std::regex("^\\{\"t\":[0-9]+,"), "{\"t\":T,");
}

std::shared_ptr<ParRemoteWorker> workerNamed(std::string name) {
  auto worker = std::make_shared<ParRemoteWorker>("h", 7227);
  RemoteWorkerAccess::setName(*worker, std::move(name));
  return worker;
}

MonNode& node(MonitorState& state, size_t i) { return *state.nodes.at(i); }

constexpr const char* kBareNode =
    R"({"id":"gpu1:7227","name":"gpu1:7227","online":false,"available":false,"queued":0,"rttUs":0,)"
    R"("vramFreeMb":0,"vramFreeKnown":false,"vramTotalMb":0,"ramFreeMb":0,"ramTotalMb":0})";

struct Case {
  const char* what;
  void (*arrange)(MonitorState&);
  std::string nodes;     // the nodes array's inside
  std::string programs;  // the programs array's inside
};

class BuildFeedJson : public ::testing::TestWithParam<Case> {};

TEST_P(BuildFeedJson, WritesTheSnapshotByteForByte) {
  const Case& c = GetParam();
  MonitorState state;
  c.arrange(state);
  EXPECT_EQ(snapshotOf(state),
            "{\"t\":T,\"nodes\":[" + c.nodes + "],\"programs\":[" + c.programs + "],\"programsLetGo\":0}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildFeedJson,
    ::testing::Values(
        Case{"nothing known", [](MonitorState&) {}, "", ""},
        Case{"a node before its first poll shows its key as its name, false and zeros",
             [](MonitorState& s) { addNode(s, "gpu1", 7227); }, kBareNode, ""},
        Case{"figures: MB by an arithmetic shift of 20 bits, queued unsigned",
             [](MonitorState& s) {
               addNode(s, "10.0.0.2", 7227);
               MonNode& n = node(s, 0);
               n.worker = workerNamed("remote:10.0.0.2:box:llvmpipe");
               n.online = true;
               RemoteWorkerAccess::setMemory(*n.worker, (int64_t{3} << 20) + 5, (int64_t{1} << 20) - 1,
                                             -(int64_t{1} << 20), int64_t{64} << 30);
               RemoteWorkerAccess::setPong(*n.worker, false, -1, 43);
             },
             R"({"id":"10.0.0.2:7227","name":"remote:10.0.0.2:box:llvmpipe","online":true,)"
             R"("available":false,"queued":4294967295,"rttUs":43,"vramFreeMb":3,"vramFreeKnown":true,"vramTotalMb":0,)"
             R"("ramFreeMb":-1,"ramTotalMb":65536})",
             ""},
        Case{"free device memory the daemon cannot tell (0 bytes) apart from under 1 MiB free",
             [](MonitorState& s) {
               for (const int64_t free : {int64_t{0}, int64_t{1000}}) {
                 addNode(s, "g", static_cast<uint16_t>(free + 1));
                 MonNode& n = *s.nodes.back();
                 n.worker = workerNamed("remote:g:x");
                 RemoteWorkerAccess::setMemory(*n.worker, free, int64_t{2048} << 20, 0, 0);
               }
             },
             R"({"id":"g:1","name":"remote:g:x","online":false,"available":true,"queued":0,"rttUs":0,)"
             R"("vramFreeMb":0,"vramFreeKnown":false,"vramTotalMb":2048,"ramFreeMb":0,"ramTotalMb":0},)"
             R"({"id":"g:1001","name":"remote:g:x","online":false,"available":true,"queued":0,"rttUs":0,)"
             R"("vramFreeMb":0,"vramFreeKnown":true,"vramTotalMb":2048,"ramFreeMb":0,"ramTotalMb":0})",
             ""},
        Case{"a replaced worker that has not connected keeps the name the daemon reported",
             [](MonitorState& s) {
               addNode(s, "gpu1", 7227);
               MonNode& n = node(s, 0);
               n.worker = workerNamed("remote:gpu1:first");
               (void)buildFeedJson(s);  // the feed learns the name
               n.worker = workerNamed("");  // lost, replaced, not connected
             },
             R"({"id":"gpu1:7227","name":"remote:gpu1:first","online":false,"available":true,"queued":0,)"
             R"("rttUs":0,"vramFreeMb":0,"vramFreeKnown":false,"vramTotalMb":0,"ramFreeMb":0,"ramTotalMb":0})",
             ""},
        Case{"a name from the network with bytes that are not UTF-8",
             [](MonitorState& s) {
               addNode(s, "gpu1", 7227);
               node(s, 0).worker = workerNamed("remote:gpu1:\xFF\"x\x01");
             },
             "{\"id\":\"gpu1:7227\",\"name\":\"remote:gpu1:\xEF\xBF\xBD\\\"x\",\"online\":false,"
             "\"available\":true,\"queued\":0,\"rttUs\":0,\"vramFreeMb\":0,\"vramFreeKnown\":false,\"vramTotalMb\":0,"
             "\"ramFreeMb\":0,\"ramTotalMb\":0}",
             ""},
        Case{"a program: escaped block, unsigned run, signed duration, missing counts 0",
             [](MonitorState& s) {
               MonProgram& p = *addProgram(s);
               p.block = "a\"b\\c\td";
               p.run = 0x80000000u;
               p.lastRunMicros = -5;
               p.workers = {"vk0", "cpu"};
               mapSet(p.out, "vk0", Number{int64_t{2}});
               mapSet(p.done, "vk0", Number{int64_t{7}});
               mapSet(p.done, "gone", Number{int64_t{9}});  // not a worker now: not shown
             },
             "",
             R"({"id":1,"live":true,"block":"a\"b\\cd","run":2147483648,"lastRunUs":-5,"workers":[)"
             R"({"name":"vk0","out":2,"done":7},{"name":"cpu","out":0,"done":0}]})"},
        Case{"nodes and programs in list order, a comma between entries",
             [](MonitorState& s) {
               addNode(s, "gpu1", 7227);
               addNode(s, "gpu1", 7227);
               addNode(s, "b", 1);
               addProgram(s);
               addProgram(s)->live = false;
             },
             std::string(kBareNode) +
                 R"(,{"id":"b:1","name":"b:1","online":false,"available":false,"queued":0,"rttUs":0,)"
                 R"("vramFreeMb":0,"vramFreeKnown":false,"vramTotalMb":0,"ramFreeMb":0,"ramTotalMb":0})",
             R"({"id":1,"live":true,"block":"","run":0,"lastRunUs":0,"workers":[]},)"
             R"({"id":2,"live":false,"block":"","run":0,"lastRunUs":0,"workers":[]})"}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// The feed keeps its cache from cycle to cycle while programs come, change
// and end: each snapshot is the one a fresh build writes. Texts of the
// largest expansion (every byte a U+FFFD) fill a program's room.
TEST(WriteFeedJsonWithCache, WritesWhatAFreshBuildWritesWhileProgramsComeChangeAndEnd) {
  MonitorState state;
  FeedJsonCache cache;
  std::string out;
  const auto expectFresh = [&](const char* when) {
    writeFeedJson(state, out, cache);
    const std::string fresh = buildFeedJson(state);
    const auto withoutClock = [](const std::string& json) { return json.substr(json.find(",\"nodes\"")); };
    EXPECT_EQ(withoutClock(out), withoutClock(fresh)) << when;
  };
  const std::string invalid(40, '\xFF');
  std::shared_ptr<MonProgram> first = addProgram(state);
  std::shared_ptr<MonProgram> second = addProgram(state);
  second->block = invalid;
  second->workers = {invalid, "cpu"};
  mapSet(second->done, "cpu", Number{int64_t{3}});
  expectFresh("two live programs");
  {
    std::lock_guard<Mutex> hold(state.lock);
    first->live = false;
    mapSet(second->done, "cpu", Number{int64_t{4}});
  }
  expectFresh("the first ended, the second changed");
  std::shared_ptr<MonProgram> third = addProgram(state);
  third->workers = {"vk0"};
  expectFresh("a third came");
  {
    std::lock_guard<Mutex> hold(state.lock);
    second->block = "next";
    second->live = false;
    third->run = 2;
  }
  expectFresh("the second ended with its last change, the third changed");
  std::shared_ptr<MonProgram> fourth = addProgram(state);
  fourth->workers = {"]},{"};
  expectFresh("a fourth came");
  {
    std::lock_guard<Mutex> hold(state.lock);
    fourth->block = "]}]";
    fourth->live = false;
  }
  expectFresh("the fourth ended before the third");
  expectFresh("nothing changed");
  EXPECT_NE(out.find("\"block\":\"next\""), std::string::npos) << out;
}

// 20,000 trace connections opened and closed, a snapshot written with the
// kept cache every 500 of them while ended programs are let go: each is the
// one a fresh build writes, the live program that came first is in it, the
// count of those let go is right, and the snapshot stays the size of the
// kept programs.
TEST(WriteFeedJsonWithCache, ListsTheKeptProgramsAndCountsThoseLetGo) {
  MonitorState state;
  FeedJsonCache cache;
  std::string out;
  const auto withoutClock = [](const std::string& json) { return json.substr(json.find(",\"nodes\"")); };
  std::shared_ptr<MonProgram> live = addProgram(state);
  live->block = "still running";
  constexpr int kConnections = 20'000;
  size_t largest = 0;
  for (int i = 1; i <= kConnections; ++i) {
    std::shared_ptr<MonProgram> program = addProgram(state);
    {
      std::lock_guard<Mutex> hold(state.lock);
      program->block = "b" + std::to_string(i % 7);
      endProgramLocked(state, *program);
    }
    if (i % 500 != 0) continue;
    writeFeedJson(state, out, cache);
    ASSERT_EQ(withoutClock(out), withoutClock(buildFeedJson(state))) << i << " connections";
    largest = std::max(largest, out.size());
  }
  const nlohmann::json snapshot = nlohmann::json::parse(out);
  ASSERT_EQ(snapshot["programs"].size(), kEndedProgramsKept + 1);
  EXPECT_EQ(snapshot["programs"][0]["block"], "still running");
  EXPECT_EQ(snapshot["programs"][0]["live"], true);
  EXPECT_EQ(snapshot["programs"][1]["id"], kConnections + 2 - kEndedProgramsKept);
  EXPECT_EQ(snapshot["programsLetGo"], kConnections - kEndedProgramsKept);
  // About 70 bytes an ended program without workers.
  EXPECT_LT(largest, (kEndedProgramsKept + 1) * 100) << largest;
  std::printf("after %d connections: %zu programs listed, the largest snapshot %zu bytes\n", kConnections,
              snapshot["programs"].size(), largest);
}

// Every bound met at once, every name at its longest with each byte one
// that is written as U+FFFD, every count of 20 digits: 128 announced
// daemons, kEndedProgramsKept ended programs (the 20 that ended last of
// 256 workers, listing 32 and summing the rest, each of the others of one,
// summed: within kEndedWorkersKept), then 64 live programs of 256 workers.
// The snapshot stays within its stated size; a live program lists its
// first 32 workers and sums the rest; of the ended ones only the 20 that
// ended last list theirs; and the kept cache writes what a fresh build
// writes as programs fall out of those 20.
TEST(BuildFeedJsonBounds, ASnapshotAtEveryBoundStaysWithinItsSize) {
  MonitorState state;
  const auto longest = [](int n) {
    return std::string(kTraceTextMax - 2, '\xff') + static_cast<char>(0x80 + n / 64) + static_cast<char>(0x80 + n % 64);
  };
  for (int i = 0; i < static_cast<int>(kAnnouncedNodesMax); ++i) {
    addNode(state, "10.255." + std::to_string(i) + ".255", 65535);
    state.nodes.back()->remoteName = "remote:10.255.255.255:" + longest(i);
  }
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::min();
  const auto fill = [&](MonProgram& program, int workers) {
    program.block = longest(0);
    program.run = UINT32_MAX;
    program.lastRunMicros = kLargest;
    for (int w = 0; w < workers; ++w) {
      program.workers.push_back(longest(w));
      mapSet(program.out, longest(w), Number{kLargest + w});
      mapSet(program.done, longest(w), Number{kLargest + 2 * w});
    }
  };
  FeedJsonCache cache;
  std::string out;
  const auto withoutClock = [](const std::string& json) { return json.substr(json.find(",\"nodes\"")); };
  for (size_t p = 0; p < kEndedProgramsKept; ++p) {
    std::shared_ptr<MonProgram> program = addProgram(state);
    {
      std::lock_guard<Mutex> hold(state.lock);
      fill(*program, p + kEndedProgramsDetailed >= kEndedProgramsKept ? 256 : 1);
      endProgramLocked(state, *program);
    }
    if (p % 7 == 0) {
      writeFeedJson(state, out, cache);
      ASSERT_EQ(withoutClock(out), withoutClock(buildFeedJson(state))) << p << " ended";
    }
  }
  for (int p = 0; p < 64; ++p) fill(*addProgram(state), 256);
  writeFeedJson(state, out, cache);
  ASSERT_EQ(withoutClock(out), withoutClock(buildFeedJson(state)));
  std::printf("every bound met: a snapshot of %zu bytes (at most %zu)\n", out.size(), kFeedSnapshotBytesMax);
  EXPECT_LE(out.size(), kFeedSnapshotBytesMax);

  const nlohmann::json snapshot = nlohmann::json::parse(out);
  ASSERT_EQ(snapshot["programs"].size(), kEndedProgramsKept + 64);
  size_t endedListing = 0;
  for (const nlohmann::json& program : snapshot["programs"]) {
    const size_t listed = program["workers"].size();
    const int64_t more = program.contains("moreWorkers") ? program["moreWorkers"]["count"].get<int64_t>() : 0;
    if (program["live"] == true) {
      ASSERT_EQ(listed, kWorkersListed);
      ASSERT_EQ(more, 256 - static_cast<int64_t>(kWorkersListed));
      // Sums of the counts of workers 32 to 255, wrapping as the counts do.
      uint64_t outSum = 0;
      for (int w = 32; w < 256; ++w) outSum += static_cast<uint64_t>(kLargest + w);
      EXPECT_EQ(program["moreWorkers"]["out"].get<int64_t>(), static_cast<int64_t>(outSum));
    } else if (listed > 0) {
      ++endedListing;
      EXPECT_GT(program["id"].get<uint32_t>(), kEndedProgramsKept - kEndedProgramsDetailed) << "ended earlier";
      EXPECT_EQ(listed, kWorkersListed);
      EXPECT_EQ(more, 256 - static_cast<int64_t>(kWorkersListed));
    } else {
      EXPECT_EQ(more, 1);
    }
  }
  EXPECT_EQ(endedListing, kEndedProgramsDetailed);
}

// The poller replaces a worker's name text (a failed heartbeat) and stores
// results while the feed reads: the feed only ever sees a whole name.
TEST(BuildFeedJsonRacing, ReadsNamesAndFiguresWhileThePollerChangesThem) {
  MonitorState state;
  addNode(state, "gpu1", 7227);
  std::shared_ptr<ParRemoteWorker> worker = workerNamed("remote:gpu1:a");
  node(state, 0).worker = worker;
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    for (int i = 0; !stop.load(); ++i) {
      RemoteWorkerAccess::setName(*worker, i % 2 ? "" : "remote:gpu1:" + std::string(40, 'a' + i % 26));
      RemoteWorkerAccess::setPong(*worker, i % 2, i, i);
      std::lock_guard<Mutex> hold(state.lock);
      node(state, 0).online = i % 2;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const nlohmann::json parsed = nlohmann::json::parse(buildFeedJson(state));
    const std::string name = parsed["nodes"][0]["name"];
    ASSERT_TRUE(name == "gpu1:7227" || name == "remote:gpu1:a" || name.size() == 52) << name;
  }
  stop.store(true);
  poller.join();
}

}  // namespace
}  // namespace ot::feed_snapshot_test
