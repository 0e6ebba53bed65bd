#include "monitor/trace/trace_listener.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/net/socket_stream.h"
#include "monitor/testing/trace_stream.h"
#include "monitor/trace/trace_record.h"
#include "runtime/base/clock.h"
#include "runtime/testing/accept_queue.h"
#include "runtime/testing/eventually.h"

namespace ot::trace_listener_test {
namespace {

using testing::eventually;

using testing::traceHeader;
using testing::traceRecord;

// A trace listener on a free port, run by a thread of the test's.
class TraceListenerTest : public ::testing::Test {
 protected:
  void start(TraceLimits limits) {
    listener_->socket = listenSocket(0);
    ASSERT_TRUE(listener_->socket);
    listener_->limits = limits;
    port_ = socketLocalPort(*listener_->socket).value_or(0);
    thread_ = std::jthread([this](std::stop_token stop) { runTraceListener(state_, listener_, stop); });
  }
  SocketRef connectProgram() { return connectSocket("127.0.0.1", port_, 2000); }

  // What the program with this id shows, read under the lock.
  std::optional<MonProgram> program(uint32_t id) {
    std::lock_guard<Mutex> hold(state_->lock);
    for (const auto& p : state_->programs) {
      if (p->id == id) return *p;
    }
    return std::nullopt;
  }
  bool ended(uint32_t id) {
    const std::optional<MonProgram> p = program(id);
    return p && !p->live;
  }
  size_t programCount() {
    std::lock_guard<Mutex> hold(state_->lock);
    return state_->programs.size();
  }

  std::shared_ptr<MonitorState> state_ = std::make_shared<MonitorState>();
  std::shared_ptr<MonTraceListener> listener_ = std::make_shared<MonTraceListener>();
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST_F(TraceListenerTest, RecordsChangeTheProgramWhileLiveAndStayAfterTheEnd) {
  start({});
  SocketRef client = connectProgram();
  ASSERT_TRUE(client);
  // Sent in pieces that cut the header and the records anywhere.
  const std::string stream = traceHeader() + traceRecord(kTraceRunStart, 0, 5) +
                             traceRecord(kTraceWorkerName, 0, 0, "vk0") + traceRecord(kTraceBlockName, 0, 0, "saxpy") +
                             traceRecord(kTraceTileIssued) + traceRecord(kTraceTileIssued) +
                             traceRecord(kTraceTileIssued) + traceRecord(kTraceTileDone);
  for (size_t at = 0; at < stream.size(); at += 37) {
    ASSERT_TRUE(socketSendText(*client, std::string_view(stream).substr(at, 37)));
    sleepMilliseconds(1);
  }
  ASSERT_TRUE(eventually([&] {
    const std::optional<MonProgram> p = program(1);
    const Number* done = p ? mapGet(p->done, "vk0") : nullptr;
    return done && done->integerValue() == 1;
  }));
  std::optional<MonProgram> p = program(1);
  EXPECT_TRUE(p->live);
  EXPECT_EQ(p->run, 5u);
  EXPECT_EQ(p->block, "saxpy");
  EXPECT_EQ(p->workers, std::vector<std::string>{"vk0"});
  EXPECT_EQ(mapGet(p->out, "vk0")->integerValue(), 2);

  closeSocket(*client);
  ASSERT_TRUE(eventually([&] { return ended(1); }));
  p = program(1);
  EXPECT_EQ(p->block, "saxpy");  // the last values stay
  EXPECT_EQ(mapGet(p->out, "vk0")->integerValue(), 2);
}

TEST_F(TraceListenerTest, AConnectionWithoutTheHeaderEndsNotLive) {
  start({.headerWaitMs = 300});
  // A wrong second letter; half a header, then silence; nothing at all.
  SocketRef wrong = connectProgram();
  ASSERT_TRUE(wrong && socketSendText(*wrong, traceHeader('X') + traceRecord(kTraceBlockName, 0, 0, "b")));
  ASSERT_TRUE(eventually([&] { return ended(1); }));
  SocketRef half = connectProgram();
  ASSERT_TRUE(half && socketSendText(*half, "OT123"));
  const int64_t start = monotonicMicros();
  SocketRef silent = connectProgram();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(eventually([&] { return ended(2) && ended(3); }));
  // Neither ended before its header wait ran out.
  EXPECT_GE(monotonicMicros() - start, 300'000 - 50'000);
  for (uint32_t id = 1; id <= 3; ++id) {
    const std::optional<MonProgram> p = program(id);
    EXPECT_EQ(p->block, "");
    EXPECT_TRUE(p->workers.empty());
  }
  // The monitor closed each connection.
  for (SocketRef* client : {&wrong, &half, &silent}) {
    EXPECT_TRUE(waitReadable(**client, 5000));
    char byte;
    EXPECT_EQ(socketReceiveSome(**client, &byte, 1), -1);
  }
}

TEST_F(TraceListenerTest, IdsCountEveryConnectionAndAreNeverReused) {
  start({});
  for (uint32_t id = 1; id <= 2; ++id) {
    SocketRef client = connectProgram();
    ASSERT_TRUE(client && socketSendText(*client, traceHeader()));
    closeSocket(*client);
    ASSERT_TRUE(eventually([&] { return ended(id); }));
  }
  SocketRef third = connectProgram();
  ASSERT_TRUE(third && socketSendText(*third, traceHeader() + traceRecord(kTraceBlockName, 0, 0, "third")));
  ASSERT_TRUE(eventually([&] {
    const std::optional<MonProgram> p = program(3);
    return p && p->block == "third";
  }));
  EXPECT_TRUE(program(3)->live);
  EXPECT_EQ(programCount(), 3u);
}

TEST_F(TraceListenerTest, ConnectionsPastTheCapWaitUntilOneEnds) {
  start({.liveMax = 2});
  std::vector<SocketRef> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connectProgram());  // the third waits in the backlog
    ASSERT_TRUE(clients.back() && socketSendText(*clients.back(), traceHeader()));
  }
  // The listener waits for a place with the third still in the kernel's
  // queue: it has stopped accepting, not merely not yet taken the third.
  ASSERT_TRUE(eventually([&] {
    return programCount() == 2 && listener_->liveCount->waiting() == 1 &&
           testing::connectionsAwaitingAccept(*listener_->socket) == 1u;
  }));
  EXPECT_EQ(listener_->liveCount->taken(), 2);

  closeSocket(*clients[0]);
  ASSERT_TRUE(eventually([&] { return programCount() == 3; }));
  EXPECT_TRUE(ended(1));
  ASSERT_TRUE(socketSendText(*clients[2], traceRecord(kTraceBlockName, 0, 0, "late")));
  EXPECT_TRUE(eventually([&] { return program(3)->block == "late"; }));
}

TEST_F(TraceListenerTest, SilentConnectionsAreClosedSoALaterProgramIsShown) {
  // A full house of connections that sent their header and then nothing
  // (each made once the one before was taken, so none waits for a SYN retry).
  start({.recordWaitMs = 1000});
  const int64_t begin = monotonicMicros();
  std::vector<SocketRef> silent;
  for (size_t i = 1; i <= 64; ++i) {
    silent.push_back(connectProgram());
    ASSERT_TRUE(silent.back() && socketSendText(*silent.back(), traceHeader()));
    ASSERT_TRUE(eventually([&] { return programCount() == i; }));
  }
  const int64_t connected = monotonicMicros() - begin;
  // The 65th program waits in the backlog only until the silent ones are closed.
  SocketRef tracing = connectProgram();
  ASSERT_TRUE(tracing && socketSendText(*tracing, traceHeader() + traceRecord(kTraceBlockName, 0, 0, "shown")));
  ASSERT_TRUE(eventually([&] {
    const std::optional<MonProgram> p = program(65);
    return p && p->block == "shown";
  }));
  const int64_t shown = monotonicMicros() - begin;
  std::printf("64 silent connections made in %.2f s; the 65th program shown at %.2f s (record wait 1 s)\n",
              connected / 1e6, shown / 1e6);
  // Records, even those of no kind, keep a connection open past the limit
  // (each gap a fifth of it, so a busy machine still meets it).
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(socketSendText(*tracing, traceRecord(0)));
    sleepMilliseconds(200);
  }
  // Still read, well past the limit: a record sent now is shown.
  ASSERT_TRUE(socketSendText(*tracing, traceRecord(kTraceBlockName, 0, 0, "later")));
  EXPECT_TRUE(eventually([&] {
    const std::optional<MonProgram> p = program(65);
    return p->live && p->block == "later";
  }));
  EXPECT_TRUE(eventually([&] {
    for (uint32_t id = 1; id <= 64; ++id) {
      if (!ended(id)) return false;
    }
    return true;
  }));
  // A silent one is closed, not merely shown as ended.
  char byte;
  EXPECT_TRUE(waitReadable(*silent[0], 5000));
  EXPECT_EQ(socketReceiveSome(*silent[0], &byte, 1), -1);
}

// A full house of connections that trickle a byte at a time, each gap a
// fifth of the waits: half trickle their header, half send the header and
// one whole record and then trickle the next record. Each is closed within
// a wait of its accept or of its last whole record, however the bytes come,
// and the program that waited behind them is shown.
TEST_F(TraceListenerTest, TricklingConnectionsAreClosedByTheirWaitsSoALaterProgramIsShown) {
  constexpr int32_t kWaitMs = 2000;
  constexpr int32_t kGapMs = kWaitMs / 5;
  constexpr int64_t kLateMicros = 1'500'000;  // a loaded machine's slack past a wait
  start({.headerWaitMs = kWaitMs, .recordWaitMs = kWaitMs});
  struct Trickler {
    SocketRef socket;
    std::string bytes;  // what it trickles
    // Its wait starts at its accept, or at its whole record, between these:
    int64_t dueAfter = 0;  // taken before it connected
    int64_t dueFrom = 0;   // taken once the accept, or the record, was seen
    int64_t closedAt = 0;
  };
  std::vector<Trickler> tricklers;
  const std::string nextRecord = traceRecord(kTraceBlockName, 0, 0, "never whole");
  for (size_t i = 1; i <= 64; ++i) {
    const int64_t before = monotonicMicros();
    Trickler t{connectProgram(), i % 2 == 0 ? traceHeader() : nextRecord, before};
    ASSERT_TRUE(t.socket);
    if (i % 2 == 1) {
      ASSERT_TRUE(socketSendText(*t.socket, traceHeader() + traceRecord(kTraceBlockName, 0, 0, "held")));
      ASSERT_TRUE(eventually([&] {
        const std::optional<MonProgram> p = program(static_cast<uint32_t>(i));
        return p && p->block == "held";
      }));
    } else {
      ASSERT_TRUE(eventually([&] { return programCount() == i; }));
    }
    t.dueFrom = monotonicMicros();
    tricklers.push_back(std::move(t));
  }
  SocketRef tracing = connectProgram();
  const int64_t tracingFrom = monotonicMicros();
  ASSERT_TRUE(tracing && socketSendText(*tracing, traceHeader() + traceRecord(kTraceBlockName, 0, 0, "shown")));
  // A byte to each open one every gap; a hang-up is noted when it comes.
  const int64_t giveUp = monotonicMicros() + (kWaitMs + 4000) * int64_t{1000};
  int64_t shownAt = 0;
  for (size_t sent = 0, open = tricklers.size(); open > 0 && monotonicMicros() < giveUp;) {
    for (Trickler& t : tricklers) {
      if (t.closedAt == 0 && sent < t.bytes.size()) {
        (void)send(t.socket->handle(), &t.bytes[sent], 1, MSG_NOSIGNAL);
      }
    }
    ++sent;
    const int64_t nextByte = monotonicMicros() + kGapMs * 1000;
    while (open > 0 && monotonicMicros() < nextByte) {
      std::vector<pollfd> entries;
      std::vector<Trickler*> polled;
      for (Trickler& t : tricklers) {
        if (t.closedAt != 0) continue;
        entries.push_back({t.socket->handle(), POLLRDHUP, 0});
        polled.push_back(&t);
      }
      const int32_t leftMs = static_cast<int32_t>(std::max<int64_t>(0, nextByte - monotonicMicros()) / 1000);
      (void)poll(entries.data(), entries.size(), std::min(leftMs, 20));
      const int64_t now = monotonicMicros();
      for (size_t k = 0; k < entries.size(); ++k) {
        if ((entries[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          polled[k]->closedAt = now;
          --open;
        }
      }
      if (shownAt == 0) {
        const std::optional<MonProgram> p = program(65);
        if (p && p->block == "shown") shownAt = now;
      }
    }
  }
  int64_t latest = 0;
  for (size_t i = 0; i < tricklers.size(); ++i) {
    const Trickler& t = tricklers[i];
    ASSERT_NE(t.closedAt, 0) << "connection " << i + 1 << " still open";
    // Not before its wait ran out, nor long after.
    EXPECT_GE(t.closedAt - t.dueAfter, kWaitMs * 1000 - 50'000) << "connection " << i + 1;
    EXPECT_LE(t.closedAt - t.dueFrom, kWaitMs * 1000 + kLateMicros) << "connection " << i + 1;
    latest = std::max(latest, t.closedAt - t.dueFrom);
  }
  ASSERT_TRUE(eventually([&] {
    const std::optional<MonProgram> p = program(65);
    return p && p->block == "shown";
  }));
  if (shownAt == 0) shownAt = monotonicMicros();
  std::printf("64 trickling connections closed at most %.2f s after their accept or last record; the 65th program "
              "shown %.2f s after it connected (waits %.1f s)\n",
              latest / 1e6, (shownAt - tracingFrom) / 1e6, kWaitMs / 1e3);
  EXPECT_LE(shownAt - tracingFrom, kWaitMs * 1000 + kLateMicros);
  EXPECT_EQ(program(2)->block, "");
  EXPECT_EQ(program(1)->block, "held");  // the whole record counted; the trickled one never did
  for (uint32_t id = 1; id <= 64; ++id) {
    EXPECT_TRUE(ended(id)) << id;
  }
}

// The feed keeps each name's text in the program's entry, which a reader
// changes as names come: both only under the monitor lock, so the race
// detector finds nothing while a feed builds snapshot after snapshot, and
// the last snapshot shows the last names with their counts.
TEST_F(TraceListenerTest, TheFeedShowsTheNamesAReaderChangesMeanwhile) {
  start({});
  SocketRef client = connectProgram();
  ASSERT_TRUE(client && socketSendText(*client, traceHeader()));
  std::jthread feed([&](std::stop_token stop) {
    while (!stop.stop_requested()) buildFeedJson(*state_);
  });
  for (int round = 0; round < 200; ++round) {
    const auto index = static_cast<uint8_t>(round % 3);
    ASSERT_TRUE(socketSendText(*client, traceRecord(kTraceWorkerName, index, 0, "w\"" + std::to_string(round)) +
                                            traceRecord(kTraceTileIssued, index) + traceRecord(kTraceTileDone, index)));
  }
  const std::string last = R"({"name":"w\"198","out":0,"done":1},{"name":"w\"199","out":0,"done":1},)"
                           R"({"name":"w\"197","out":0,"done":1}])";
  EXPECT_TRUE(eventually([&] { return buildFeedJson(*state_).find(last) != std::string::npos; }))
      << buildFeedJson(*state_);
}

}  // namespace
}  // namespace ot::trace_listener_test
