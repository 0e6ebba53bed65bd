#include "monitor/page/page_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "monitor/net/socket_stream.h"
#include "runtime/base/clock.h"
#include "monitor/testing/read_until_closed.h"
#include "runtime/testing/accept_queue.h"
#include "runtime/testing/case_name.h"
#include "runtime/testing/eventually.h"

namespace ot {
namespace {

using testing::eventually;

constexpr std::string_view kPage = "<html><script>new WebSocket('ws://'+location.hostname+':__FEED_PORT__/')"
                                   "</script>__FEED_PORT__ and __FEED_PORT__</html>";

int64_t millisSince(int64_t startMicros) { return (monotonicMicros() - startMicros) / 1000; }

// servePage on a thread of its own, over a listener on a free port.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_.listener = listenSocket(0);
    ASSERT_TRUE(page_.listener);
    port_ = socketLocalPort(*page_.listener).value_or(0);
    page_.page = std::string(kPage);
    page_.feedPort = 7481;
    page_.limits = {300, 3000, 500};
  }
  void TearDown() override {
    if (!server_.joinable()) return;
    server_.request_stop();
    // The accept waits without limit: one more connection lets it see the stop.
    if (SocketRef wake = connectSocket("127.0.0.1", port_, 1000)) closeSocket(*wake);
    server_.join();
  }
  void start() {
    server_ = std::jthread([this](std::stop_token stop) { servePage(page_, stop); });
  }
  SocketRef connectClient() { return connectSocket("127.0.0.1", port_, 2000); }

  MonPage page_;
  uint16_t port_ = 0;
  std::jthread server_;
};

TEST(PageReply, ReplacesEveryPlaceholderAndCountsTheBody) {
  struct Case {
    std::string_view page;
    uint16_t feedPort;
    std::string body;
  };
  const Case cases[] = {
      {"<p>no port here</p>", 7481, "<p>no port here</p>"},
      {kPage, 7481,
       "<html><script>new WebSocket('ws://'+location.hostname+':7481/')</script>7481 and 7481</html>"},
      {"__FEED_PORT__FEED_PORT__", 80, "80FEED_PORT__"},
      {"__FEED_PORT_", 80, "__FEED_PORT_"},
      {"", 1, ""},
      {std::string_view("a\0__FEED_PORT__\xff", 16), 0, std::string("a\0" "0\xff", 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pageBody(c.page, c.feedPort), c.body);
    EXPECT_EQ(pageReply(c.page, c.feedPort),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(c.body.size()) +
                  "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + c.body);
  }
  // A 5-digit port in place of the 13-byte placeholder: 8 bytes shorter each.
  EXPECT_EQ(pageBody(kPage, 7481).size(), kPage.size() - 3 * 9);
  EXPECT_EQ(pageBody(kPage, 17481).size(), kPage.size() - 3 * 8);
}

TEST(PageReply, DescribesTheFeedPort) {
  MonPage page;
  page.feedPort = 7481;
  EXPECT_EQ(page.describe(), "<MonPage>(7481)");
}

struct RequestCase {
  const char* name;
  std::string request;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class AnyRequestTest : public PageServerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(AnyRequestTest, GetsThePage) {
  start();
  SocketRef client = connectClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(socketSendText(*client, GetParam().request));
  EXPECT_EQ(testing::readUntilClosed(*client), pageReply(kPage, 7481));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AnyRequestTest,
    ::testing::Values(RequestCase{"a browser's GET", "GET / HTTP/1.1\r\nHost: localhost:7480\r\n"
                                                     "Accept: text/html\r\n\r\n"},
                      RequestCase{"another path and method", "POST /nodes?id=3 HTTP/1.0\r\n\r\nbody"},
                      RequestCase{"not HTTP at all", "hello\r\n\r\n"},
                      RequestCase{"a head cut short", "GET / HTTP/1.1\r\nHost: x"},
                      RequestCase{"a head of 20000 bytes without a blank line",
                                  "GET /" + std::string(20000, 'a')}),
    testing::RowName{});

// The server stops reading a long head part-way. Closing over the unread
// bytes would reset the link and throw away the part of a large reply that
// is still on its way; the client must get all of it.
TEST_F(PageServerTest, AHeadLeftUnreadStillLetsTheWholeReplyArrive) {
  page_.page = std::string(4 << 20, 'p') + "__FEED_PORT__";
  start();
  SocketRef client = connectClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(socketSendText(*client, "GET /" + std::string(20000, 'a')));
  const std::string reply = testing::readUntilClosed(*client);
  EXPECT_EQ(reply.size(), pageReply(page_.page, 7481).size());
  EXPECT_TRUE(reply == pageReply(page_.page, 7481));
}

TEST_F(PageServerTest, AClientThatSendsNothingGetsThePageAfterTheWait) {
  start();
  SocketRef client = connectClient();
  ASSERT_TRUE(client);
  const int64_t start = monotonicMicros();
  EXPECT_EQ(testing::readUntilClosed(*client), pageReply(kPage, 7481));
  EXPECT_GE(millisSince(start), 250);
}

TEST_F(PageServerTest, AClientThatClosesAtOnceLeavesTheServerServing) {
  start();
  SocketRef quitter = connectClient();
  ASSERT_TRUE(quitter);
  closeSocket(*quitter);
  SocketRef client = connectClient();
  ASSERT_TRUE(client && socketSendText(*client, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(testing::readUntilClosed(*client), pageReply(kPage, 7481));
}

// Clients that trickle their requests (each gap well under the receive
// wait, so each holds its connection up to the head deadline) delay no
// other client: a plain GET is answered at once meanwhile.
TEST_F(PageServerTest, TricklingClientsDelayNoOther) {
  start();
  std::vector<SocketRef> trickling;
  for (int i = 0; i < 8; ++i) {
    trickling.push_back(connectClient());
    ASSERT_TRUE(trickling.back());
  }
  std::atomic<bool> done{false};
  std::jthread trickle([&] {
    for (int round = 0; round < 60 && !done; ++round) {
      for (const SocketRef& client : trickling) (void)send(client->handle(), "G", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // All eight are being read: the server has taken every one, and none has
  // had its reply (a server serving fewer at once takes the last only after
  // answering the first).
  ASSERT_TRUE(eventually([&] {
    return testing::connectionsAwaitingAccept(*page_.listener) == 0u &&
           std::none_of(trickling.begin(), trickling.end(), [](const SocketRef& c) { return waitReadable(*c, 0); });
  }));
  const int64_t start = monotonicMicros();
  SocketRef plain = connectClient();
  ASSERT_TRUE(plain && socketSendText(*plain, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(testing::readUntilClosed(*plain), pageReply(kPage, 7481));
  const int64_t tookMs = millisSince(start);
  done = true;
  std::printf("a plain GET beside 8 trickling clients answered in %lld ms (head deadline %d ms)\n",
              static_cast<long long>(tookMs), page_.limits.headDeadlineMs);
  EXPECT_LT(tookMs, 2500);  // one trickling client's hold would be about 3 s
}

// A client that does not read its reply is closed at the send deadline.
TEST_F(PageServerTest, AClientThatDoesNotReadTheReplyIsLetGoAtTheSendDeadline) {
  page_.page = std::string(8 << 20, 'p');  // more than the buffers of both ends take
  page_.limits.sendDeadlineMs = 300;
  page_.limits.drainMs = 100;
  page_.limits.connectionsMax = 1;  // the next client waits for this one's end
  start();
  SocketRef stalled = connectClient();
  ASSERT_TRUE(stalled && socketSendText(*stalled, "GET / HTTP/1.1\r\n\r\n"));
  // Its reply has begun: it holds the only connection.
  ASSERT_TRUE(waitReadable(*stalled, 8000));
  const int64_t start = monotonicMicros();
  SocketRef next = connectClient();
  ASSERT_TRUE(next && socketSendText(*next, "GET / HTTP/1.1\r\n\r\n"));
  // Without the deadline the stalled client would hold its connection (the
  // only one) for as long as it stays; building 8 MiB twice is what takes
  // time here on a slow build.
  ASSERT_TRUE(waitReadable(*next, 8000));
  std::printf("the next client answered %lld ms after a stalled one (send deadline 300 ms)\n",
              static_cast<long long>(millisSince(start)));
  // The reply has begun (whether this client takes 8 MiB within the
  // deadline depends on the machine, so only its start is compared).
  char head[15];
  ASSERT_TRUE(socketReadExact(*next, head, sizeof head, 5000));
  EXPECT_EQ(std::string_view(head, sizeof head), "HTTP/1.1 200 OK");
}

// Every gap of the trickle is far shorter than the receive wait; the head's
// deadline still ends the read and the page goes out.
TEST_F(PageServerTest, ATricklingHeadIsCutOffAtItsDeadline) {
  page_.limits = {1000, 400, 500};
  start();
  SocketRef client = connectClient();
  ASSERT_TRUE(client);
  const int64_t start = monotonicMicros();
  std::atomic<bool> answered{false};
  // The trickle writes on the handle itself: the test's thread owns the Socket.
  // A jthread, so a failed assertion below still joins it.
  std::jthread trickle([&answered, handle = client->handle()] {
    for (int i = 0; i < 100 && !answered; ++i) {
      if (send(handle, "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  ASSERT_TRUE(waitReadable(*client, 3000));
  const int64_t tookMs = millisSince(start);
  answered = true;
  trickle.join();
  EXPECT_GE(tookMs, 350);
  EXPECT_LT(tookMs, 2000);
  EXPECT_EQ(testing::readUntilClosed(*client), pageReply(kPage, 7481));
}

}  // namespace
}  // namespace ot
