/*
 * Exercises the HTTP client and its asynchronous fetch against LoopbackHttpServer, a one-thread
 * scripted server on 127.0.0.1. The server records each request head and answers from a handler.
 * The fixture shortens the socket time-outs to two seconds and afterwards restores the default
 * limits and removes any secure layer, so settings do not carry into the next test. The fetch
 * tests install their own run loop and poll job state, because results arrive from detached
 * threads.
 */
#include "monitor/http/http_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "monitor/http/http_fetch.h"
#include "monitor/http/http_limits.h"
#include "monitor/net/socket_stream.h"
#include "runtime/base/clock.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

struct Reply {
  std::string bytes;
  int holdOpenMs = 0;  // how long the server keeps the connection open after replying
};

// A scripted HTTP server on loopback: each connection's request head goes to
// the handler, whose reply is sent before the connection is closed.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::function<Reply(const std::string&)> handler, uint16_t port = 0)
      : handler_(std::move(handler)), listener_(listenSocket(port)) {
    // With no listener the port stays 0 and no thread runs, so requests fail at connect rather
    // than hang.
    if (!listener_) return;
    port_ = socketLocalPort(*listener_).value_or(0);
    // Started last, so serve reads a listener_ that is already set.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    // serve checks stop_ at least every 50 ms of accept waiting, so the join returns soon. The
    // listener is destroyed only after the thread has ended.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy, so callers can read it while the server thread appends.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      SocketRef client = acceptSocket(*listener_, 50);
      if (!client) continue;
      std::string head;
      // Reads until the blank line ends the head, giving up after 2 s of silence; nothing after
      // the head is read.
      while (head.find("\r\n\r\n") == std::string::npos && waitReadable(*client, 2000)) {
        std::optional<std::vector<uint8_t>> piece = socketReceiveData(*client, 4096);
        if (!piece) break;
        head.append(piece->begin(), piece->end());
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(head);
      }
      // The handler runs outside lock_, so it may block, as the slow handler of the job-list test
      // does.
      const Reply reply = handler_(head);
      socketSendText(*client, reply.bytes);
      // Held open until the time passes or the client closes its end.
      for (int waited = 0; waited < reply.holdOpenMs && !stop_ && client->isOpen(); waited += 10) {
        if (waitReadable(*client, 10)) socketReceiveData(*client, 4096);
      }
    }
  }

  std::function<Reply(const std::string&)> handler_;
  SocketRef listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
};

Reply ok(const std::string& body) {
  // Content-Length matches the body: ok("fine") gives "...Content-Length: 4\r\n\r\nfine".
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

std::string bodyOf(const HttpResponse& response) { return {response.body.begin(), response.body.end()}; }

// The request target of a request head ("GET /x HTTP/1.1" gives "/x").
std::string targetOf(const std::string& head) {
  const size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Two-second time-outs keep tests that wait on a silent peer short; the reply cap stays at the
  // 64 MiB default.
  void SetUp() override { setHttpLimits({2000, uint32_t{64} << 20}); }
  void TearDown() override {
    setHttpLimits(HttpLimits{});
    setSecureLayer(nullptr);
  }
};

TEST_F(HttpClientTest, SendsTheFixedRequestWithThePathAndQueryAsWritten) {
  LoopbackHttpServer server([](const std::string&) { return ok("fine"); });
  // The escapes, the malformed %zz, the extra '?' and even the fragment must reach the server byte
  // for byte, as the expected request line shows.
  const HttpResponse response = httpGet(Url(server.url("/a%20b/c?q=%zz&r=?s#f")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.error, std::nullopt);
  EXPECT_EQ(bodyOf(response), "fine");
  ASSERT_EQ(server.requests().size(), 1u);
  // The exact head pins the header order, and the Host port is written here because the URL writes
  // one.
  EXPECT_EQ(server.requests()[0], "GET /a%20b/c?q=%zz&r=?s#f HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(server.port()) +
                                      "\r\nUser-Agent: otk-http\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

// Port 80 is taken only inside a network namespace of the test's own.
TEST_F(HttpClientTest, TheHostHeaderCarriesThePortExactlyWhenTheUrlWritesOne) {
  OT_ENTER_PRIVATE_NETWORK();
  LoopbackHttpServer server([](const std::string&) { return ok(""); }, 80);
  // Binding port 80 must succeed for the Host cases below to mean anything.
  ASSERT_EQ(server.port(), 80);
  // Host carries a port only when the URL writes one, as plain decimal without leading zeros, and
  // the scheme's case does not matter.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1/", "Host: 127.0.0.1\r\n"},
      {"http://127.0.0.1:80/", "Host: 127.0.0.1:80\r\n"},
      {"HTTP://localhost", "Host: localhost\r\n"},
      {"http://localhost:00080/x", "Host: localhost:80\r\n"},
  };
  for (const auto& [url, host] : cases) {
    const HttpResponse response = httpGet(Url(url));
    EXPECT_EQ(response.status, 200) << url << ": " << response.error.value_or("");
    ASSERT_FALSE(server.requests().empty());
    // The leading CR LF anchors the match to a whole header line.
    EXPECT_NE(server.requests().back().find("\r\n" + host), std::string::npos) << url;
  }
}

TEST_F(HttpClientTest, FollowsRedirectChainsUpToFive) {
  // /r/N redirects to /r/N+1 while N < its limit; the limit is in the path.
  LoopbackHttpServer server([](const std::string& head) {
    const std::string target = targetOf(head);
    int n = 0, limit = 0;
    // For target "/5/r/2", limit is 5 and n is 2, so the reply is a 303 to "3", which resolves
    // against "/5/r/" to "/5/r/3".
    std::sscanf(target.c_str(), "/%d/r/%d", &limit, &n);
    if (n < limit) {
      const char* codes[] = {"301", "302", "303", "307", "308"};
      // Cycling through the five codes checks that each one is followed.
      return Reply{std::string("HTTP/1.1 ") + codes[n % 5] + " Go\r\nLocation: " + std::to_string(n + 1) +
                   "\r\n\r\n"};
    }
    return ok("end " + target);
  });
  const HttpResponse five = httpGet(Url(server.url("/5/r/0")));
  EXPECT_EQ(five.status, 200);
  // Six requests: /5/r/0 through /5/r/4 redirect, /5/r/5 answers, and its URL is the one reported.
  EXPECT_EQ(bodyOf(five), "end /5/r/5");
  EXPECT_EQ(five.url.text(), server.url("/5/r/5"));
  EXPECT_EQ(server.requests().size(), 6u);

  const HttpResponse six = httpGet(Url(server.url("/6/r/0")));
  EXPECT_EQ(six.status, 0);
  // The sixth redirect fails, and the response carries the starting URL, not the last one reached.
  EXPECT_EQ(six.error, "too many redirects");
  EXPECT_EQ(six.url.text(), server.url("/6/r/0"));
  // Six more on top of the first chain's six; a seventh would mean the client fetched past the
  // limit.
  EXPECT_EQ(server.requests().size(), 12u) << "six requests, and no seventh";
}

TEST_F(HttpClientTest, ReturnsRedirectsItDoesNotFollow) {
  LoopbackHttpServer server([](const std::string& head) {
    const std::string target = targetOf(head);
    // A redirect status without Location comes back as an ordinary reply.
    if (target == "/no-location") return Reply{"HTTP/1.1 302 Found\r\n\r\n"};
    if (target == "/elsewhere") return ok("arrived");
    return Reply{"HTTP/1.1 " + target.substr(1) + " Other\r\nLocation: /elsewhere\r\n\r\n"};
  });
  const HttpResponse noLocation = httpGet(Url(server.url("/no-location")));
  EXPECT_EQ(noLocation.status, 302);
  EXPECT_EQ(noLocation.error, std::nullopt);
  // None of these codes is in the followed set, so each returns its own status even though it
  // carries a Location.
  for (const char* code : {"300", "304", "305", "306", "404", "500"}) {
    EXPECT_EQ(httpGet(Url(server.url(std::string("/") + code))).status, std::atoi(code));
  }
  // 307 is followed, which shows the Location the other codes ignored is usable.
  EXPECT_EQ(bodyOf(httpGet(Url(server.url("/307")))), "arrived");
}

// A session stand-in that speaks plain bytes on the socket, so https runs
// against the plain test server through the installed layer.
class PlainLayer : public SecureLayer {
 public:
  // Reads and writes go straight to the descriptor, so the plain server sees an ordinary request.
  class Session : public SecureSession {
   public:
    Session(int handle, bool writes) : handle_(handle), writes_(writes) {}
    bool write(const void* bytes, uint32_t n) override {
      // With writes false every write fails, which the client reports as "send failed".
      return writes_ && send(handle_, bytes, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    int32_t read(void* buffer, uint32_t capacity) override {
      return static_cast<int32_t>(recv(handle_, buffer, capacity, 0));
    }
    void close() override {}

   private:
    int handle_;
    bool writes_;
  };
  PlainLayer(bool handshakes, bool writes) : handshakes_(handshakes), writes_(writes) {}
  // Only connect is exercised here; accept always refuses.
  std::unique_ptr<SecureSession> accept(int) override { return nullptr; }
  std::unique_ptr<SecureSession> connect(int handle, std::string_view host) override {
    // Records each host, so the test can check that the handshake got the URL's host.
    hosts.emplace_back(host);
    if (!handshakes_) return nullptr;
    return std::make_unique<Session>(handle, writes_);
  }
  std::vector<std::string> hosts;

 private:
  bool handshakes_;
  bool writes_;
};

TEST_F(HttpClientTest, HttpsRunsThroughTheInstalledLayer) {
  LoopbackHttpServer server([](const std::string&) { return ok("secret"); });
  const Url url("HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/s");
  // Before any layer is installed, https fails with the layer text, and the uppercase scheme is
  // still taken as https.
  EXPECT_EQ(httpGet(url).error, "https needs a TLS layer (Http.setSecureLayer)");
  auto layer = std::make_shared<PlainLayer>(true, true);
  setSecureLayer(layer);
  const HttpResponse response = httpGet(url);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(bodyOf(response), "secret");
  // One handshake, given the bare host without the port.
  EXPECT_EQ(layer->hosts, std::vector<std::string>{"127.0.0.1"});
}

// Each row fails at its own step; a URL that would fail at two steps shows
// the earlier one's text.
TEST_F(HttpClientTest, FailureTextsInTheOrderOfTheChecks) {
  LoopbackHttpServer server([](const std::string& head) {
    const std::string target = targetOf(head);
    if (target == "/garbage") return Reply{"garbage"};
    if (target == "/lf") return Reply{"HTTP/1.1 200 OK\n\nbody"};
    if (target == "/not-http") return Reply{"ICY 200 OK\r\n\r\n"};
    // The second chunk size "9" has no line end, so decoding stops after "ab", and the parsed
    // status and body are kept.
    if (target == "/chunks")
      return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n2\r\nab\r\n9"};
    if (target == "/large") return ok(std::string(3000, 'L'));
    // "HTTP/1.1 OK" parses to status 0. When the held connection times out, the client therefore
    // counts it as a receive failure before any status.
    if (target == "/silent-after-head") return Reply{"HTTP/1.1 OK\r\n\r\n", 5000};
    // Location "/a b" resolves to a URL containing a space, which the redirected request rejects
    // as "invalid URL".
    if (target == "/bad-location") return Reply{"HTTP/1.1 302 Found\r\nLocation: /a b\r\n\r\n"};
    return ok("");
  });
  // Binds an ephemeral port and releases it when the probe is destroyed, giving a port that
  // nothing listens on.
  const uint16_t closedPort = [] {
    SocketRef probe = listenSocket(0);
    return probe ? socketLocalPort(*probe).value_or(0) : uint16_t{0};
  }();
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  const std::string closedAt = "127.0.0.1:" + std::to_string(closedPort);
  // Cut to 16 bits, this port would be the server's.
  const std::string wrappedAt = "127.0.0.1:" + std::to_string(server.port() + 65536);
  struct Case {
    std::string url;
    int32_t status;
    std::string error;
    std::string body;
  };
  // Rows follow the order of the checks: URL syntax, scheme, layer, host, connect, then reading
  // and parsing the reply.
  const Case cases[] = {
      {"http://" + at + "/a b", 0, "invalid URL", ""},
      {"http://" + at + "/\r\nX-Injected: 1", 0, "invalid URL", ""},
      {"ftp:///", 0, "unsupported scheme 'ftp'", ""},
      {"FTP://h/", 0, "unsupported scheme 'ftp'", ""},
      {"h/x", 0, "unsupported scheme ''", ""},
      {"https:///", 0, "https needs a TLS layer (Http.setSecureLayer)", ""},
      {"http:///p", 0, "no host in URL", ""},
      {"http://" + closedAt + "/", 0, "cannot connect to " + closedAt, ""},
      {"http://" + wrappedAt + "/", 0, "cannot connect to " + wrappedAt, ""},
      {"http://" + at + "/garbage", 0, "malformed response (no end of headers)", ""},
      {"http://" + at + "/lf", 0, "malformed response (no end of headers)", ""},
      {"http://" + at + "/not-http", 0, "malformed response (no status line)", ""},
      {"http://" + at + "/chunks", 200, "malformed chunked body", "ab"},
      {"http://" + at + "/large", 0, "reply too large", ""},
      {"http://" + at + "/silent-after-head", 0, "receive failed or timed out", ""},
      {"http://" + at + "/bad-location", 0, "invalid URL", ""},
  };
  // A 300 ms time-out shortens the silent case, and a 2000-byte cap makes the 3000-byte "/large"
  // reply fail while the small replies fit.
  setHttpLimits({300, 2000});
  for (const Case& c : cases) {
    const HttpResponse response = httpGet(Url(c.url));
    EXPECT_EQ(response.status, c.status) << c.url;
    EXPECT_EQ(response.error.value_or("(none)"), c.error) << c.url;
    EXPECT_EQ(bodyOf(response), c.body) << c.url;
  }
  // The chunked failure keeps the headers it parsed; the others have none.
  EXPECT_NE(responseHeader(httpGet(Url("http://" + at + "/chunks")), "x"), nullptr);
  EXPECT_TRUE(httpGet(Url("http://" + at + "/garbage")).headers.empty());
}

TEST_F(HttpClientTest, SecureLayerFailuresHaveTheirTexts) {
  LoopbackHttpServer server([](const std::string&) { return ok(""); });
  const Url url("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  setSecureLayer(std::make_shared<PlainLayer>(false, true));
  // A layer whose connect returns no session fails at the handshake step.
  EXPECT_EQ(httpGet(url).error, "TLS handshake with 127.0.0.1 failed");
  setSecureLayer(std::make_shared<PlainLayer>(true, false));
  // A handshake that succeeds but cannot write fails at sending the request.
  EXPECT_EQ(httpGet(url).error, "send failed");
}

TEST_F(HttpClientTest, AHostThatDoesNotResolve) {
  OT_ENTER_PRIVATE_NETWORK();  // no name server can be reached from here
  EXPECT_EQ(httpGet(Url("http://no-such-host.invalid/")).error, "cannot resolve host 'no-such-host.invalid'");
}

// The reply is read to the peer's close: a peer that keeps the connection
// after a complete reply ends the request at the receive time-out, and the
// reply is still a success.
TEST_F(HttpClientTest, APeerThatStaysOpenEndsAtTheReceiveTimeOut) {
  LoopbackHttpServer server([](const std::string&) {
    Reply reply = ok("whole");
    // The server holds the connection 3 s after a complete reply, far longer than the 300 ms
    // time-out set below.
    reply.holdOpenMs = 3000;
    return reply;
  });
  setHttpLimits({300, 2000});
  const int64_t start = monotonicMicros();
  const HttpResponse response = httpGet(Url(server.url("/")));
  const int64_t tookMs = (monotonicMicros() - start) / 1000;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.error, std::nullopt);
  EXPECT_EQ(bodyOf(response), "whole");
  // The elapsed time is near one 300 ms receive time-out and well under the 3 s hold, so the
  // client did not wait for the close.
  EXPECT_GE(tookMs, 250);
  EXPECT_LT(tookMs, 2500);
}

TEST(HttpFetch, ARegisteredFetchPostsItsResultToTheMainRunLoop) {
  LoopbackHttpServer server([](const std::string& head) {
    if (targetOf(head) == "/missing") return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"};
    return ok("fetched");
  });
  auto loop = std::make_shared<RunLoop>();
  std::atomic<int> wakes{0};
  // With the flag set, each wakeRunLoop after a post runs this counter, giving one wake per
  // result.
  loop->setWakeBlock([&] { ++wakes; }, true);
  setMainRunLoop(loop);
  std::vector<std::pair<int32_t, std::optional<std::string>>> results;
  auto record = [&](int32_t status, std::optional<std::string> body) { results.emplace_back(status, body); };
  registerFetch(7, record);
  registerFetch(8, record);
  registerFetch(9, record);

  fetchWithHttp(99, Url(server.url("/")));  // no such registration: nothing runs
  fetchWithHttp(7, Url(server.url("/")));
  // Waits up to 5 s for the job's thread to post, then runs the callback on this thread, so
  // results fill in order.
  ASSERT_EQ(loop->runPosted(5000), 1u);
  fetchWithHttp(8, Url(server.url("/missing")));
  ASSERT_EQ(loop->runPosted(5000), 1u);
  // Fails before any connect, so it posts status 0 with no body and the server sees no request.
  fetchWithHttp(9, Url("http:///nohost"));
  ASSERT_EQ(loop->runPosted(5000), 1u);
  fetchWithHttp(7, Url(server.url("/")));  // taken already
  // A short wait suffices, since nothing was started.
  EXPECT_EQ(loop->runPosted(200), 0u);

  using Result = std::pair<int32_t, std::optional<std::string>>;
  EXPECT_EQ(results, (std::vector<Result>{{200, "fetched"}, {404, "gone"}, {0, std::nullopt}}));
  EXPECT_EQ(wakes, 3);
  // Only ids 7 and 8 reached the server; 99, the host-less 9 and the second 7 did not.
  EXPECT_EQ(server.requests().size(), 2u);
  // Uninstalled, so jobs of later tests do not post into this test's loop.
  setMainRunLoop(nullptr);
}

// A finished job stays listed until the next start drops it; a job still
// running is carried over.
TEST(HttpFetch, TheJobListDropsFinishedJobsAtTheNextStart) {
  std::atomic<bool> release{false};
  LoopbackHttpServer server([&](const std::string& head) {
    while (targetOf(head) == "/slow" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok("");
  });
  // A null callback is allowed; the posted block checks it before calling.
  auto quick = std::make_shared<HttpJob>(Url(server.url("/quick")), nullptr);
  startHttpJob(quick);
  // Done, and its thread gone: the list is the one other holder.
  for (int i = 0; i < 500 && !(isHttpJobDone(*quick) && quick.use_count() == 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(isHttpJobDone(*quick));
  EXPECT_EQ(quick.use_count(), 2) << "done, but listed until the next start";
  auto slow = std::make_shared<HttpJob>(Url(server.url("/slow")), nullptr);
  startHttpJob(slow);
  // The start rebuilt the list without the finished job, leaving this test as its only holder.
  EXPECT_EQ(quick.use_count(), 1) << "the finished job was dropped";
  // Started while slow is still blocked in the server, so this start must carry slow over.
  auto third = std::make_shared<HttpJob>(Url("http:///"), nullptr);
  startHttpJob(third);
  EXPECT_FALSE(isHttpJobDone(*slow));
  EXPECT_GE(slow.use_count(), 2) << "the running job is carried over";
  // Unblocks the server so slow's thread can finish before the jobs and the server go away.
  release = true;
  for (int i = 0; i < 500 && !(isHttpJobDone(*slow) && isHttpJobDone(*third)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(isHttpJobDone(*slow));
}

}  // namespace
}  // namespace ot
