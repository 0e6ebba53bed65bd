/*
 * Tests the socket functions and the per-thread error slot. Each fixture empties the slot and
 * counts open descriptors at set-up, then expects the same count at tear-down. ConnectedSocketTest
 * builds a listener, a client and the accepted server end on loopback. FullBacklogTest fills a raw
 * listener's queue so that a connect to it can only time out. Tests that change process-wide state
 * (the descriptor limit, network and mount namespaces, the hosts file) run in a forked child,
 * which reports back through a pipe with an empty string for success. Timing checks take the
 * quickest of several tries, so a stalled machine does not fail them.
 */
#include "runtime/net/socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/base/clock.h"
#include "runtime/testing/open_descriptors.h"
#include "runtime/testing/private_network.h"

namespace ot {
namespace {

// Whole milliseconds, truncated: 1999 µs gives 1, so a lower bound on this is never met by a wait
// that was in fact shorter.
int64_t elapsedMs(int64_t startMicros) { return (monotonicMicros() - startMicros) / 1000; }

// Fields in network byte order; port 0 lets bind pick any free port.
sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A port on which nothing listens (free a moment ago).
uint16_t closedPort() {
  // Binds port 0 so the kernel picks a free port and reads it back; the listener closes when
  // probe, its only reference, goes out of scope. The result is 0 when no listener could be had,
  // which callers assert against.
  SocketRef probe = listenSocket(0);
  return probe ? socketLocalPort(*probe).value_or(0) : 0;
}

// Every test starts with an empty slot and must leave no descriptor open.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empties the slot so that an error left on this thread by an earlier test is not taken for
    // this test's.
    takeSocketError();
    // Counted before any socket of the test opens; TearDown compares against it to catch leaked
    // descriptors.
    descriptorsBefore_ = testing::openDescriptorCount();
  }
  void TearDown() override { EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore_); }

  // "(none)" when the slot held nothing, so a missing error still shows as text in a failed
  // comparison.
  static std::string takenMessage() {
    std::optional<SocketError> error = takeSocketError();
    return error ? error->errorMessage() : "(none)";
  }

 private:
  int descriptorsBefore_ = 0;
};

// A listener, a client connected to it and the server's end of that link.
class ConnectedSocketTest : public SocketTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so its count excludes the three sockets opened here.
    SocketTest::SetUp();
    listener_ = listenSocket(0);
    ASSERT_TRUE(listener_);
    client_ = connectSocket("127.0.0.1", socketLocalPort(*listener_).value_or(0), 1000);
    // On failure the slot's message is streamed into the assertion.
    ASSERT_TRUE(client_) << takenMessage();
    server_ = acceptSocket(*listener_, 1000);
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    // All three references are dropped before the base TearDown counts, so sockets closed by their
    // last reference do not show as leaks.
    listener_.reset();
    client_.reset();
    server_.reset();
    SocketTest::TearDown();
  }

  SocketRef listener_, client_, server_;
};

// Runs body in a child process, so that what it changes of the process
// stays there. The body answers "" on success or what went wrong; none when
// the body found it cannot run here.
std::optional<std::string> runInChildProcess(
    const std::function<std::optional<std::string>()>& body) {
  // An exit status the parent reads as "cannot run here" rather than as a failure.
  constexpr int kCannotRunHere = 77;
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const std::optional<std::string> answer = body();
    // _exit skips atexit handlers and stdio flushing, so the child does not run the test
    // framework's shutdown a second time.
    if (!answer) _exit(kCannotRunHere);
    [[maybe_unused]] ssize_t sent = write(channel[1], answer->data(), answer->size());
    // The parent does not check 0 or 1; it checks only for kCannotRunHere and otherwise goes by
    // the text it read.
    _exit(answer->empty() ? 0 : 1);
  }
  // The parent closes its own write end, or read would never see end of file once the child exits.
  close(channel[1]);
  std::string answer;
  char buffer[256];
  // Reads until end of file or an error; 256 is only the size of each chunk.
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  close(channel[0]);
  int status = 0;
  // Waited for only after the pipe is drained, so the child never blocks on a full pipe.
  waitpid(child, &status, 0);
  // A child killed by a signal, such as a crash in body, counts as a failure, not a skip.
  if (!WIFEXITED(status)) return "the child did not exit";
  if (WEXITSTATUS(status) == kCannotRunHere) return std::nullopt;
  return answer;
}

// Runs body in a child inside private network and mount namespaces
// (loopback up), so that resolver look-ups and the files it reads stay on
// this machine. None when the run said it has no network namespaces
// (enterPrivateNetwork's kUnavailable); the reason when they cannot be had.
std::optional<std::string> runInPrivateNetwork(const std::function<std::string()>& body) {
  return runInChildProcess([&]() -> std::optional<std::string> {
    // Entered in the child only, so the test process keeps its own network.
    const testing::PrivateNetwork network = testing::enterPrivateNetwork();
    // kUnavailable becomes none, which callers turn into a skip; any other outcome short of kReady
    // fails with its message.
    if (network.outcome == testing::PrivateNetwork::kUnavailable) return std::nullopt;
    if (network.outcome != testing::PrivateNetwork::kReady) return network.message;
    // Remounting / recursively private stops mounts made in this namespace, like the hosts
    // bind-mount, from propagating out.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("no private mount namespace: ") + std::strerror(errno);
    }
    return body();
  });
}

// --- connectSocket failures: exact texts

struct ConnectFailure {
  // Used as the test's name suffix and by PrintTo.
  const char* name;
  // None exercises the no-host branch; a string_view may carry bytes past a NUL.
  std::optional<std::string_view> host;
  bool toClosedPort;   // else port 7227
  const char* message; // %u is the port
};

// Prints only the name, so gtest's parameter output stays short.
void PrintTo(const ConnectFailure& c, std::ostream* out) { *out << c.name; }

class ConnectFailureTest : public SocketTest,
                           public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailureTest, LeavesItsMessage) {
  const ConnectFailure& c = GetParam();
  const uint16_t port = c.toClosedPort ? closedPort() : 7227;
  // 0 means closedPort could not open a listener.
  ASSERT_NE(port, 0);
  const int64_t start = monotonicMicros();
  // The 2000 ms limit lies well above the 1000 ms bound checked next, so a failure that waited out
  // its time-out shows.
  EXPECT_FALSE(connectSocket(c.host, port, 2000));
  EXPECT_LT(elapsedMs(start), 1000) << "a refusal must not wait for the time-out";
  char expected[128];
  snprintf(expected, sizeof expected, c.message, unsigned{port});
  EXPECT_EQ(takenMessage(), expected);
  EXPECT_FALSE(takeSocketError()) << "taking empties the slot";
}

// host_ends_at_nul passes 18 bytes and expects only the 9 before the NUL in the message, so the
// host is read only up to its NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConnectFailureTest,
    ::testing::Values(
        ConnectFailure{"null_host", std::nullopt, false, "no host"},
        ConnectFailure{"refused", "127.0.0.1", true, "cannot connect to 127.0.0.1:%u"},
        ConnectFailure{"host_ends_at_nul", std::string_view("127.0.0.1\0.example", 18), true,
                       "cannot connect to 127.0.0.1:%u"},
        // Fails at once with ENETUNREACH; must not pass for a connection.
        ConnectFailure{"broadcast", "255.255.255.255", false,
                       "cannot connect to 255.255.255.255:%u"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketTest, UnresolvableHostGivesTheResolveText) {
  // Runs in a private network, so the look-up of the unresolvable name stays on this machine.
  std::optional<std::string> outcome = runInPrivateNetwork([] {
    if (connectSocket("no.such.host.invalid", 7227, 1000)) return std::string("connected");
    std::optional<SocketError> error = takeSocketError();
    const std::string expected = "cannot resolve the host 'no.such.host.invalid'";
    // The child answers "" only for the exact resolve text.
    return error && error->errorMessage() == expected ? std::string() : "wrong error";
  });
  // None means the child found it cannot run here, so the test is skipped rather than failed.
  if (!outcome) GTEST_SKIP() << "no private network namespace here (OT_TEST_NO_PRIVATE_NETWORK=1)";
  EXPECT_EQ(*outcome, "");
}

TEST_F(SocketTest, NextAddressIsTriedWhenTheFirstRefuses) {
  std::optional<std::string> outcome = runInPrivateNetwork([] {
    // "twofold" resolves to 127.0.0.2 first, where nothing listens.
    char hosts[] = "/tmp/ot-socket-test-hosts-XXXXXX";
    // mkstemp replaces the XXXXXX with a unique suffix and opens the file, giving -1 on failure.
    const int file = mkstemp(hosts);
    const std::string lines = "127.0.0.2 twofold\n127.0.0.1 twofold\n";
    if (file < 0 || write(file, lines.data(), lines.size()) != ssize_t(lines.size())) {
      return std::string("cannot write the hosts file");
    }
    close(file);
    // The bind mount keeps the file reachable after unlink, and it stays inside this child's
    // private mount namespace.
    const bool mounted = mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(hosts);
    if (!mounted) return std::string("cannot mount the hosts file");
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    // Binds port 0, then getsockname writes the chosen port back into address.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::string("cannot listen on 127.0.0.1");
    }
    // ntohs converts sin_port from network byte order.
    SocketRef socket = connectSocket("twofold", ntohs(address.sin_port), 1000);
    // value_or supplies an empty error when the slot holds none, so the text still builds.
    if (!socket) return "not connected: " + takeSocketError().value_or(SocketError("")).errorMessage();
    sockaddr_in peer{};
    length = sizeof peer;
    getpeername(socket->handle(), reinterpret_cast<sockaddr*>(&peer), &length);
    return peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? std::string() : "wrong peer";
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace here (OT_TEST_NO_PRIVATE_NETWORK=1)";
  EXPECT_EQ(*outcome, "");
}

// --- connect time-outs against a listener that never accepts

// A raw listener with a backlog of 0, filled until the kernel drops further
// connection requests, so a connect to it can only time out.
class FullBacklogTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    // A raw socket rather than listenSocket, so the backlog can be set to 0.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // The kernel may still complete some connections with backlog 0; the loop below does not rely
    // on how many.
    ASSERT_EQ(listen(listener_, 0), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // Each filler is kept before its connect is tried, so even the one that fails is closed in
    // TearDown. The first one that does not connect within 200 ms shows the queue is full.
    for (int i = 0; i < 8; ++i) {
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      fillers_.push_back(filler);
      address = loopbackAddress(port_);
      if (!connectWithTimeout(filler, reinterpret_cast<sockaddr*>(&address), sizeof address, 200)) {
        return;  // the backlog is full now
      }
    }
    // Eight connections all completed, so the connect tests below could not time out.
    FAIL() << "the listener kept accepting connections";
  }
  void TearDown() override {
    for (int filler : fillers_) close(filler);
    close(listener_);
    SocketTest::TearDown();
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Each try waits its time-out; the quickest of three ends within 100 ms of
// it, so a busy machine's stall is not taken for a late give-up.
TEST_F(FullBacklogTest, ConnectGivesUpAtItsTimeOut) {
  // A time-out of 0 checks the immediate give-up, and 300 checks a real wait, both against the
  // same full queue.
  for (int32_t timeoutMs : {0, 300}) {
    int64_t quickest = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
      const int64_t start = monotonicMicros();
      EXPECT_FALSE(connectSocket("127.0.0.1", port_, timeoutMs));
      const int64_t took = elapsedMs(start);
      // Never before the time-out: with 300, a return at 299 ms fails.
      EXPECT_GE(took, timeoutMs) << "time-out " << timeoutMs;
      quickest = std::min(quickest, took);
      EXPECT_EQ(takenMessage(), "cannot connect to 127.0.0.1:" + std::to_string(port_));
    }
    // Only the quickest try must end within 100 ms past the time-out: for 300, by 399 ms.
    EXPECT_LT(quickest, timeoutMs + 100) << "time-out " << timeoutMs;
  }
}

// --- connect, listen and accept

TEST_F(SocketTest, ConnectsWithoutTimeLimitAndSocketsAreCloseOnExec) {
  SocketRef listener = listenSocket(0);
  ASSERT_TRUE(listener);
  const uint16_t port = socketLocalPort(*listener).value_or(0);
  // A negative time-out means no limit.
  SocketRef client = connectSocket(std::string("127.0.0.1"), port, -1);
  ASSERT_TRUE(client) << takenMessage();
  SocketRef server = acceptSocket(*listener, -1);
  ASSERT_TRUE(server);
  EXPECT_FALSE(takeSocketError());
  // All three sockets must have close-on-exec set and non-blocking mode cleared.
  for (const SocketRef& s : {listener, client, server}) {
    EXPECT_TRUE(s->isOpen());
    EXPECT_TRUE(fcntl(s->handle(), F_GETFD) & FD_CLOEXEC) << s->describe();
    EXPECT_FALSE(fcntl(s->handle(), F_GETFL) & O_NONBLOCK) << s->describe();
  }
  // value_or(port) makes a missing port fail the check; otherwise the client's local port must
  // differ from the listener's.
  EXPECT_NE(socketLocalPort(*client).value_or(port), port);
  // The accepted end reports the listener's port as its own.
  EXPECT_EQ(socketLocalPort(*server), port);
}

TEST_F(SocketTest, ListenOnABusyPortFails) {
  SocketRef holder = listenSocket(0);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(listenSocket(socketLocalPort(*holder).value_or(0)));
  EXPECT_EQ(takenMessage(), "cannot listen on the port");
}

TEST_F(SocketTest, AcceptWaitsWithoutLimitForALateConnection) {
  SocketRef listener = listenSocket(0);
  ASSERT_TRUE(listener);
  const uint16_t port = socketLocalPort(*listener).value_or(0);
  // Written by the thread and read only after join, so the two threads never touch it at once.
  SocketRef client;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client = connectSocket("127.0.0.1", port, 1000);
  });
  // Blocks with no limit until the late thread connects about 50 ms later.
  SocketRef server = acceptSocket(*listener, -1);
  late.join();
  EXPECT_TRUE(server);
  EXPECT_TRUE(client);
}

TEST_F(SocketTest, AcceptTimesOutOrFailsAtOnceWithoutAPendingError) {
  SocketRef listener = listenSocket(0);
  ASSERT_TRUE(listener);
  int64_t start = monotonicMicros();
  // A live listener with nothing pending must wait the full 100 ms.
  EXPECT_FALSE(acceptSocket(*listener, 100));
  EXPECT_GE(elapsedMs(start), 100);
  // Once the listener is closed, accept must answer none at once, even with no limit.
  closeSocket(*listener);
  // At once, whatever the time limit: the quickest of three within 50 ms.
  int64_t quickest = INT64_MAX;
  for (int i = 0; i < 3; ++i) {
    start = monotonicMicros();
    EXPECT_FALSE(acceptSocket(*listener, -1));
    quickest = std::min(quickest, elapsedMs(start));
  }
  EXPECT_LT(quickest, 50);
  // Neither the time-out nor the closed listener leaves an error in the slot.
  EXPECT_FALSE(takeSocketError());
}

// Out of descriptors, the listener stays readable: acceptSocket must pause
// before it answers none, or an accept loop spins; the connection waits.
TEST_F(SocketTest, AcceptOutOfDescriptorsPausesAndKeepsTheConnection) {
  std::optional<std::string> outcome = runInChildProcess([]() -> std::optional<std::string> {
    SocketRef listener = listenSocket(0);
    // *socketLocalPort is reached only when listener is set.
    SocketRef client = listener ? connectSocket("127.0.0.1", *socketLocalPort(*listener), 1000)
                                : nullptr;
    if (!client) return std::string("no connection");
    rlimit limits;
    getrlimit(RLIMIT_NOFILE, &limits);
    rlimit exhausted = limits;
    // dup returns the lowest free number, and a soft limit equal to it leaves no new number
    // allowed. For example, with 0 to 2 open and the two sockets at 3 and 4, dup gives 5, and a
    // limit of 5 admits none.
    exhausted.rlim_cur = dup(0);  // the lowest free number: none is left below it
    close(int(exhausted.rlim_cur));
    // Where the limit cannot be lowered, the child reports that it cannot run here.
    if (setrlimit(RLIMIT_NOFILE, &exhausted) != 0) return std::nullopt;
    const int64_t start = monotonicMicros();
    // The pending connection needs a new descriptor, so this accept must fail.
    const bool accepted = acceptSocket(*listener, 1000) != nullptr;
    const int64_t took = elapsedMs(start);
    // The limit is restored before the second accept, which must find the connection still queued.
    setrlimit(RLIMIT_NOFILE, &limits);
    if (accepted) return std::string("accepted without a free descriptor");
    // An answer under 5 ms counts as no pause.
    if (took < 5) return "answered after " + std::to_string(took) + " ms: an accept loop spins";
    return acceptSocket(*listener, 1000) ? std::string() : "the connection was lost";
  });
  if (!outcome) GTEST_SKIP() << "cannot lower the descriptor limit here";
  EXPECT_EQ(*outcome, "");
}

// --- waitReadable

TEST_F(ConnectedSocketTest, WaitReadableSeesDataThenHangUp) {
  // Nothing has been sent yet, so a zero time-out polls once and reports the socket not readable.
  EXPECT_FALSE(waitReadable(*server_, 0));
  const char byte = 7;
  ASSERT_EQ(send(client_->handle(), &byte, 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(waitReadable(*server_, 1000));
  char got = 0;
  ASSERT_EQ(recv(server_->handle(), &got, 1, 0), 1);
  EXPECT_FALSE(waitReadable(*server_, 0)) << "nothing left to read";
  // Closing the client delivers end of file to the server end.
  closeSocket(*client_);
  EXPECT_TRUE(waitReadable(*server_, 1000)) << "a hang-up counts as readable";
}

TEST_F(ConnectedSocketTest, WaitReadableTimesOut) {
  const int64_t start = monotonicMicros();
  // No data ever comes, so the full 60 ms must pass.
  EXPECT_FALSE(waitReadable(*server_, 60));
  EXPECT_GE(elapsedMs(start), 60);
}

TEST_F(ConnectedSocketTest, ClosedOrInvalidSocketIsReadableAtOnce) {
  closeSocket(*server_);
  EXPECT_TRUE(waitReadable(*server_, -1));
  // A socket whose descriptor was closed behind its back: poll reports it
  // invalid, and that must not read as a time-out.
  Socket stale(dup(client_->handle()));
  ASSERT_TRUE(stale.isOpen());
  // Closed behind the Socket's back; stale still holds the number.
  close(stale.handle());
  EXPECT_TRUE(waitReadable(stale, 5000));
}

TEST_F(ConnectedSocketTest, NoDelayIsSwitchedOn) {
  for (const SocketRef& s : {client_, server_}) {
    // Sets TCP_NODELAY, which is read back below as 1.
    setNoDelay(*s);
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(getsockopt(s->handle(), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_EQ(on, 1);
  }
  closeSocket(*client_);
  setNoDelay(*client_);  // nothing on a closed socket
  // setNoDelay on a closed socket leaves no error in the slot.
  EXPECT_FALSE(takeSocketError());
}

// --- Socket lifecycle

TEST_F(SocketTest, CloseTwiceAndDescribe) {
  SocketRef listener = listenSocket(0);
  ASSERT_TRUE(listener);
  const int handle = listener->handle();
  // describe gives the descriptor and 1 while the socket is open.
  EXPECT_EQ(listener->describe(), "<Socket>(" + std::to_string(handle) + ", 1)");
  closeSocket(*listener);
  // After close, the handle reads -1 and the flag reads 0.
  EXPECT_EQ(listener->describe(), "<Socket>(-1, 0)");
  EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the descriptor is closed";
  // A second close, with the handle already at -1, changes nothing.
  closeSocket(*listener);
  EXPECT_EQ(listener->handle(), -1);
  EXPECT_FALSE(listener->isOpen());
  // A closed socket has no local port.
  EXPECT_FALSE(socketLocalPort(*listener));
}

TEST_F(SocketTest, LastReferenceCloses) {
  int handle;
  {
    SocketRef listener = listenSocket(0);
    ASSERT_TRUE(listener);
    handle = listener->handle();
    // A second reference keeps the socket open after the first is dropped.
    SocketRef second = listener;
    listener.reset();
    EXPECT_NE(fcntl(handle, F_GETFD), -1) << "still referenced";
  }
  // The last reference leaving scope closed the descriptor.
  EXPECT_EQ(fcntl(handle, F_GETFD), -1);
}

// --- the pending error slot

TEST_F(SocketTest, SuccessLeavesTheSlotAndAFailureReplacesIt) {
  // Fills the slot with "no host".
  EXPECT_FALSE(connectSocket(std::nullopt, 1, 0));
  SocketRef listener = listenSocket(0);  // succeeds: the slot stays
  ASSERT_TRUE(listener);
  EXPECT_EQ(takenMessage(), "no host");
  const char* noHost = nullptr;
  // A null const char* host fails the same way, and the busy port's failure then replaces it, so
  // only the latest error remains.
  EXPECT_FALSE(connectSocket(noHost, 1, 0));
  EXPECT_FALSE(listenSocket(socketLocalPort(*listener).value_or(0)));
  EXPECT_EQ(takenMessage(), "cannot listen on the port");
  EXPECT_FALSE(takeSocketError());
}

TEST_F(SocketTest, EachThreadTakesOnlyItsOwnError) {
  std::string other;
  std::thread failing([&] {
    // Fails on the other thread, so the error goes to that thread's slot.
    connectSocket(std::nullopt, 1, 0);
    other = takenMessage();
  });
  failing.join();
  EXPECT_EQ(other, "no host");
  EXPECT_FALSE(takeSocketError()) << "another thread's failure reached this one";
  // describe gives the fixed "<Object>" whatever the message.
  SocketError error("x");
  EXPECT_EQ(error.describe(), "<Object>");
}

}  // namespace
}  // namespace ot
