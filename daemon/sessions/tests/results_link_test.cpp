#include "daemon/sessions/results_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/sessions/remote_session.h"
#include "daemon/state/daemon_state.h"
#include "runtime/frame/frame.h"
#include "runtime/frame/frame_fields.h"
#include "runtime/testing/loopback_tls.h"

namespace ot::results_link_test {
namespace {

using testing::LoopbackTls;
using testing::StreamPair;
using Transcript = std::vector<std::string>;

// One results link over loopback TLS: the daemon's end served by
// serveResultsLink on a thread of its own, which then closes the stream as
// the connection's thread does; the program's end read by the test.
class ResultsLink {
 public:
  // With serverClosed, the daemon's end is closed before it is served, so
  // the OK cannot be sent.
  ResultsLink(DaemonState& state, std::vector<uint8_t> presented, bool serverClosed = false)
      : pair_(LoopbackTls::get().connect()) {
    if (!pair_.server || !pair_.client) return;
    if (serverClosed) closeStream(*pair_.server);
    server_ = std::thread([&state, server = pair_.server.get(), presented = std::move(presented)] {
      serveResultsLink(state, *server, presented);
      closeStream(*server);
    });
  }
  ~ResultsLink() {
    finish();
    if (pair_.client) closeStream(*pair_.client);
  }

  bool ready() const { return server_.joinable(); }
  void finish() {
    if (server_.joinable()) server_.join();
  }
  void hangUp() { closeStream(*pair_.client); }

  // Up to `most` frames as the program sees them ("OK", "BYE <WHY>",
  // "DONE <body>"), then "end" when the daemon closed the link.
  Transcript read(size_t most = SIZE_MAX) {
    Transcript seen;
    while (seen.size() < most) {
      FrameWord kind{};
      std::optional<std::vector<uint8_t>> payload =
          receiveFrame(*pair_.client, kind, 5000, kFrameCapAfterAuth);
      if (!payload) {
        seen.push_back(streamIsOpen(*pair_.client) ? "silent" : "end");
        break;
      }
      seen.push_back(render(kind, *payload));
    }
    return seen;
  }

 private:
  static std::string render(const FrameWord& kind, const std::vector<uint8_t>& payload) {
    std::string body(payload.begin(), payload.end());
    if (fieldNameIs(kind, "OK")) return payload.empty() ? "OK" : "OK with " + body;
    if (fieldNameIs(kind, "DONE")) return "DONE " + body;
    if (fieldNameIs(kind, "BYE")) {
      std::optional<std::string> why = fieldText(payload, "WHY");
      if (!why || payload.size() != kFieldHeaderBytes + why->size()) return "BYE with " + body;
      return "BYE " + *why;
    }
    return "frame " + std::string(kind.begin(), kind.end());
  }

  StreamPair pair_;
  std::thread server_;
};

std::vector<uint8_t> bytes(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text));
}

// One program: its session on a fresh daemon state, and a first results
// link when a case wants one.
struct Program {
  DaemonState state;
  std::vector<uint8_t> token = [] {
    std::vector<uint8_t> t(32);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xa0 ^ (i * 13));
    return t;
  }();
  SessionRef session = openSession(state, token);
  std::unique_ptr<ResultsLink> first;

  // Every link served here ends with the session, so the links' threads end.
  ~Program() { closeSession(state, session); }

  void queue(const char* body) { ASSERT_TRUE(queueSessionResult(*session, bytes(body))); }
  void closeControlLink() { closeSession(state, session); }
  void attachFirst() {
    first = std::make_unique<ResultsLink>(state, token);
    ASSERT_TRUE(first->ready());
    ASSERT_EQ(first->read(1), Transcript{"OK"});
  }
};

struct ResultsCase {
  const char* name;
  std::function<void(Program&)> before;  // before the RESULTS
  std::function<std::vector<uint8_t>(std::vector<uint8_t> token)> presented;
  std::function<void(Program&)> after;  // once the first answer was read
  Transcript transcript;                 // of the RESULTS link, to its end
};

const auto kNothing = [](Program&) {};
const auto kTheToken = [](std::vector<uint8_t> token) { return token; };

// A wrong token or a refused link leaves the session to its own results link.
void expectTheTokenStillServed(Program& p) {
  ResultsLink link(p.state, p.token);
  ASSERT_TRUE(link.ready());
  EXPECT_EQ(link.read(1), Transcript{"OK"});
  p.closeControlLink();
  EXPECT_EQ(link.read(), Transcript{"end"});
}

TEST(ResultsLinkTest, ServesEachSessionOnceAndToItsEnd) {
  const ResultsCase cases[] = {
      {"bodies queued before RESULTS go out oldest first right after OK",
       [](Program& p) {
         p.queue("first");
         p.queue("second");
         p.queue("third");
       },
       kTheToken, [](Program& p) { p.closeControlLink(); },
       {"OK", "DONE first", "DONE second", "DONE third", "end"}},
      {"31 bytes of the token",
       kNothing, [](std::vector<uint8_t> t) { return std::vector<uint8_t>(t.begin(), t.end() - 1); },
       expectTheTokenStillServed, {"BYE no such session", "end"}},
      {"the token with one byte changed",
       kNothing,
       [](std::vector<uint8_t> t) {
         t[5] ^= 0x80;
         return t;
       },
       expectTheTokenStillServed, {"BYE no such session", "end"}},
      {"a second RESULTS while the first link is served",
       [](Program& p) { p.attachFirst(); }, kTheToken,
       [](Program& p) {  // the first link is not disturbed
         p.queue("late");
         p.closeControlLink();
         EXPECT_EQ(p.first->read(), (Transcript{"DONE late", "end"}));
       },
       {"BYE no such session", "end"}},
      {"a RESULTS after the first results link has gone",
       [](Program& p) {
         p.attachFirst();
         p.first->hangUp();
       },
       kTheToken, kNothing, {"BYE no such session", "end"}},
      {"a RESULTS after OK could not be sent on the first link",
       [](Program& p) {
         p.first = std::make_unique<ResultsLink>(p.state, p.token, true);
         ASSERT_TRUE(p.first->ready());
         p.first->finish();  // it returned at once: the session stays attached
       },
       kTheToken, kNothing, {"BYE no such session", "end"}},
      {"the control link closes with three bodies queued",
       kNothing, kTheToken,
       [](Program& p) {
         p.queue("1");
         p.queue("2");
         p.queue("3");
         p.closeControlLink();
       },
       {"OK", "DONE 1", "DONE 2", "DONE 3", "end"}},
      {"the control link ended before any RESULTS",
       [](Program& p) { p.closeControlLink(); }, kTheToken,
       [](Program& p) {  // a finished, empty session hands out none at once
         EXPECT_FALSE(popSessionResult(*p.session).has_value());
       },
       {"BYE no such session", "end"}},
  };
  ASSERT_TRUE(tlsAvailable());
  ASSERT_TRUE(LoopbackTls::get().ready());
  for (const ResultsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program program;
    c.before(program);
    ResultsLink link(program.state, c.presented(program.token));
    ASSERT_TRUE(link.ready());
    Transcript seen = link.read(1);
    c.after(program);
    if (seen.back() != "end") {
      Transcript rest = link.read();
      seen.insert(seen.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(seen, c.transcript);
  }
}

// The results link's thread sends while the control link's thread queues;
// after the close every body has gone out once, in order.
TEST(ResultsLinkTest, StreamsWhatTheControlLinkQueuesMeanwhile) {
  ASSERT_TRUE(tlsAvailable());
  ASSERT_TRUE(LoopbackTls::get().ready());
  Program program;
  ResultsLink link(program.state, program.token);
  ASSERT_TRUE(link.ready());
  constexpr int kBodies = 500;
  std::thread control([&] {
    for (int i = 0; i < kBodies; ++i) {
      std::string body = std::to_string(i);
      while (!queueSessionResult(*program.session, bytes(body.c_str()))) std::this_thread::yield();
    }
    program.closeControlLink();
  });
  Transcript seen = link.read();
  control.join();
  ASSERT_EQ(seen.size(), kBodies + 2u);
  EXPECT_EQ(seen.front(), "OK");
  for (int i = 0; i < kBodies; ++i) ASSERT_EQ(seen[i + 1], "DONE " + std::to_string(i));
  EXPECT_EQ(seen.back(), "end");
}

}  // namespace
}  // namespace ot::results_link_test
