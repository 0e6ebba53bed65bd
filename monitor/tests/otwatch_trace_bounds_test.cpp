// otwatch's trace port takes anyone: what it can make otwatch hold, inside
// a private network. Senders that name a worker afresh at every record
// grow otwatch only to its bound on names, a reading page keeps its
// cadence meanwhile, and the counts shown are those sent for the current
// workers; programs that connect and close in a loop leave the latest
// 1,000 listed and the rest counted, a live program among them shown.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/net/socket_stream.h"
#include "monitor/state/monitor_state.h"
#include "monitor/testing/feed_client.h"
#include "monitor/testing/otwatch_process.h"
#include "monitor/testing/trace_stream.h"
#include "runtime/base/clock.h"
#include "runtime/net/socket.h"
#include "runtime/testing/private_network.h"
#include "runtime/testing/sanitizers.h"

namespace ot {
namespace {

using testing::OtwatchProcess;
using testing::traceHeader;
using testing::traceRecord;

// Resident memory of a process in MB, from /proc; 0 when unreadable.
int64_t residentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) / 1024;
  }
  return 0;
}

class OtwatchTraceBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OT_ENTER_PRIVATE_NETWORK();
    const uint16_t pagePort = OtwatchProcess::freePortPair();
    feedPort_ = static_cast<uint16_t>(pagePort + 1);
    SocketRef probe = listenSocket(0);  // a free port for the trace listener
    ASSERT_TRUE(probe);
    tracePort_ = socketLocalPort(*probe).value_or(0);
    closeSocket(*probe);
    otwatch_ = std::make_unique<OtwatchProcess>(OtwatchProcess::Options{
        .arguments = {"-port", std::to_string(pagePort), "-trace", std::to_string(tracePort_)}});
    ASSERT_TRUE(otwatch_->start()) << otwatch_->output();
    feed_ = testing::FeedClient::open(feedPort_);
    ASSERT_TRUE(feed_);
  }
  SocketRef connectTrace() { return connectSocket("127.0.0.1", tracePort_, 3000); }
  nlohmann::json nextSnapshot() {
    const std::optional<std::string> frame = feed_->nextText(3000);
    return frame ? nlohmann::json::parse(*frame) : nlohmann::json();
  }

  uint16_t feedPort_ = 0;
  uint16_t tracePort_ = 0;
  std::unique_ptr<OtwatchProcess> otwatch_;
  std::unique_ptr<testing::FeedClient> feed_;
};

// 32 connections, each naming worker 0 afresh and finishing a tile on it
// and on worker 1 ("steady") in every triple of records, 2,000 triples a
// second each, for 8 s: without a bound otwatch grows by about 25 MB a
// second and copies every name ever sent under the feed's lock at every
// burst; with it, it holds at most 1,024 names a connection. The page
// reading the feed gets a snapshot at least every 0.75 s throughout (every
// 0.5 s is the cadence). Then each names worker 0 once more and finishes
// 50 tiles on it: the feed shows 50 for it and every triple's tile for
// "steady".
TEST_F(OtwatchTraceBoundsTest, SendersNamingAFreshWorkerAtEveryRecordGrowItOnlyToItsBound) {
  constexpr int kConnections = 32;
  constexpr int kTriplesEachBurst = 40;  // a burst every 20 ms
  constexpr int64_t kSendingMs = 8000;
  constexpr int kLastTiles = 50;
  std::vector<int64_t> triplesSent(kConnections, 0);
  std::vector<std::thread> senders;
  std::atomic<int> finished{0};
  for (int c = 0; c < kConnections; ++c) {
    senders.emplace_back([&, c] {
      SocketRef trace = connectTrace();
      if (!trace) return;
      const std::string opening =
          traceHeader() + traceRecord(kTraceRunStart, 0, 1) + traceRecord(kTraceWorkerName, 1, 0, "steady");
      if (!socketSendText(*trace, opening)) return;
      const int64_t end = monotonicMicros() + kSendingMs * 1000;
      std::string burst;
      for (int64_t n = 0; monotonicMicros() < end;) {
        burst.clear();
        for (int i = 0; i < kTriplesEachBurst; ++i, ++n) {
          burst += traceRecord(kTraceWorkerName, 0, 0, "c" + std::to_string(c) + "-fresh-" + std::to_string(n));
          burst += traceRecord(kTraceTileDone, 0);
          burst += traceRecord(kTraceTileDone, 1);
        }
        if (!socketSendText(*trace, burst)) return;
        triplesSent[c] = n;
        sleepMilliseconds(20);
      }
      std::string last = traceRecord(kTraceWorkerName, 0, 0, "last");
      for (int i = 0; i < kLastTiles; ++i) last += traceRecord(kTraceTileDone, 0);
      if (!socketSendText(*trace, last)) return;
      ++finished;
      // Kept open until the test has read the counts.
      while (finished.load() >= 0) sleepMilliseconds(50);
    });
  }
  const int64_t start = monotonicMicros();
  int64_t largestGapMs = 0;
  int64_t largestMb = 0;
  int64_t lastFrame = start;
  int frames = 0;
  while (monotonicMicros() - start < kSendingMs * 1000) {
    const std::optional<std::string> frame = feed_->nextText(3000);
    const int64_t now = monotonicMicros();
    if (!frame) break;
    if (frames++ > 0) largestGapMs = std::max(largestGapMs, (now - lastFrame) / 1000);
    lastFrame = now;
    largestMb = std::max(largestMb, residentMb(otwatch_->pid()));
  }
  // The counts once every sender sent its last records.
  while (finished.load() < kConnections && monotonicMicros() - start < (kSendingMs + 10'000) * 1000) {
    sleepMilliseconds(20);
  }
  nlohmann::json shown;
  const auto allShown = [&](const nlohmann::json& s) {
    if (s.is_null() || s["programs"].size() != kConnections) return false;
    for (const nlohmann::json& program : s["programs"]) {
      if (program["workers"].size() != 2 || program["workers"][0]["done"] != kLastTiles) return false;
    }
    return true;
  };
  for (int i = 0; i < 20 && !allShown(shown); ++i) shown = nextSnapshot();
  largestMb = std::max(largestMb, residentMb(otwatch_->pid()));
  const int finishedSenders = finished.exchange(-kConnections * 2);
  for (std::thread& sender : senders) sender.join();
  std::printf("%d connections naming a fresh worker at every record for %lld s: otwatch at most %lld MB resident, "
              "%d snapshots, the largest gap %lld ms\n",
              kConnections, static_cast<long long>(kSendingMs / 1000), static_cast<long long>(largestMb), frames,
              static_cast<long long>(largestGapMs));
  ASSERT_EQ(finishedSenders, kConnections);
  ASSERT_TRUE(allShown(shown)) << shown.dump().substr(0, 2000);
  for (const nlohmann::json& program : shown["programs"]) {
    EXPECT_EQ(program["workers"][0]["name"], "last");
    EXPECT_EQ(program["workers"][1]["name"], "steady");
  }
  int64_t steadyShown = 0;
  int64_t steadySent = 0;
  for (const nlohmann::json& program : shown["programs"]) steadyShown += program["workers"][1]["done"].get<int64_t>();
  for (const int64_t sent : triplesSent) steadySent += sent;
  EXPECT_EQ(steadyShown, steadySent);
#if !defined(OT_SANITIZED)
  // 32 connections of 1,024 names of about 20 bytes: a few MB beside
  // otwatch's own; unbounded, 200 MB and more. A sanitizer's own memory
  // and slowness say nothing of either.
  EXPECT_LT(largestMb, 64) << "otwatch grew to " << largestMb << " MB";
  EXPECT_LT(largestGapMs, 750) << frames << " snapshots";
#endif
}

// Programs that connect and close in a loop, 3,000 of them (three times
// the ended programs kept), while one live program traces: the snapshot
// lists the live one and the latest 1,000 ended, counts the other 2,000 as
// let go, and stays the size of those.
TEST_F(OtwatchTraceBoundsTest, ConnectAndCloseInALoopKeepsTheLatestEndedProgramsAndCountsTheRest) {
  SocketRef live = connectTrace();
  ASSERT_TRUE(live && socketSendText(*live, traceHeader() + traceRecord(kTraceBlockName, 0, 0, "still running")));
  // A record of kind 0 now and then keeps it open past its record wait.
  std::jthread keepAlive([&live](std::stop_token stop) {
    while (!stop.stop_requested() && socketSendText(*live, traceRecord(0))) sleepMilliseconds(1000);
  });
  constexpr int kClosed = 3000;
  const int64_t start = monotonicMicros();
  for (int i = 0; i < kClosed; ++i) {
    SocketRef closed = connectTrace();
    ASSERT_TRUE(closed) << i;
    closeSocket(*closed);
    // At this pace otwatch takes each connection as it comes.
    sleepMilliseconds(1);
  }
  const int64_t loopMs = (monotonicMicros() - start) / 1000;
  feed_ = testing::FeedClient::open(feedPort_);  // the one that did not read meanwhile was dropped
  ASSERT_TRUE(feed_);
  const auto settled = [](const nlohmann::json& s) {
    return !s.is_null() && s["programsLetGo"].get<int64_t>() + s["programs"].size() == kClosed + 1 &&
           s["programs"].size() == kEndedProgramsKept + 1;
  };
  nlohmann::json shown;
  size_t largest = 0;
  for (int i = 0; i < 60 && !settled(shown); ++i) {
    const std::optional<std::string> frame = feed_->nextText(3000);
    ASSERT_TRUE(frame);
    largest = std::max(largest, frame->size());
    shown = nlohmann::json::parse(*frame);
  }
  std::printf("%d connect-and-close in %lld ms: %zu programs listed, %lld let go, the largest snapshot %zu bytes\n",
              kClosed, static_cast<long long>(loopMs), shown["programs"].size(),
              static_cast<long long>(shown["programsLetGo"].get<int64_t>()), largest);
  ASSERT_TRUE(settled(shown)) << shown["programs"].size() << " programs, " << shown["programsLetGo"] << " let go";
  EXPECT_EQ(shown["programsLetGo"], kClosed - kEndedProgramsKept);
  const nlohmann::json& first = shown["programs"][0];
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["live"], true);
  EXPECT_EQ(first["block"], "still running");
  for (size_t i = 1; i < shown["programs"].size(); ++i) EXPECT_EQ(shown["programs"][i]["live"], false);
  EXPECT_EQ(shown["programs"].back()["id"], kClosed + 1);
  // About 70 bytes an ended program; unbounded, 3,000 of them.
  EXPECT_LT(largest, (kEndedProgramsKept + 1) * 100);
}

}  // namespace
}  // namespace ot
