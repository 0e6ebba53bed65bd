// TlsStream over real TLS on loopback: handshakes, fingerprints, reads,
// writes, time-outs and the ends of a stream.
#include "runtime/tls/tls_stream.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "runtime/testing/eventually.h"
#include "runtime/testing/memory_tls.h"
#include "runtime/testing/stream_pair_fixture.h"

namespace ot {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LoopbackTls;
using testing::StreamPair;

using TlsStreamTest = testing::StreamPairTest;

// Bytes the socket holds unread, or -1.
int queuedBytes(int handle) {
  int queued = 0;
  return ioctl(handle, FIONREAD, &queued) == 0 ? queued : -1;
}

TEST_F(TlsStreamTest, ClientSeesTheServerCertificateFingerprint) {
  std::string fromPeer = peerFingerprint(client().session());
  EXPECT_EQ(fromPeer.size(), 64u);
  EXPECT_EQ(fromPeer, certificateFingerprint(LoopbackTls::get().certPath()));
  EXPECT_EQ(peerFingerprint(server().session()), "");  // the client shows no certificate
}

TEST_F(TlsStreamTest, BytesArriveInOrderAcrossManyRecords) {
  std::vector<uint8_t> sent(5 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i % 251);
  auto writer = std::async(std::launch::async, [&] {
    return streamWriteAll(client(), sent.data(), static_cast<uint32_t>(sent.size()));
  });
  std::vector<uint8_t> got(sent.size());
  ASSERT_TRUE(streamReadExact(server(), got.data(), static_cast<uint32_t>(got.size()), 5000));
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, sent);
}

TEST_F(TlsStreamTest, ZeroBytesNeedNoCallAndNoWait) {
  auto start = Clock::now();
  EXPECT_TRUE(streamReadExact(server(), nullptr, 0, -1));
  EXPECT_TRUE(streamWriteAll(client(), nullptr, 0));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(TlsStreamTest, TimeOutLeavesTheStreamOpen) {
  char buffer[4];
  EXPECT_FALSE(streamReadExact(server(), buffer, sizeof buffer, 100));
  EXPECT_TRUE(streamIsOpen(server()));
  ASSERT_TRUE(streamWriteAll(client(), "ping", 4));
  ASSERT_TRUE(streamReadExact(server(), buffer, sizeof buffer, 5000));
  EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST_F(TlsStreamTest, DecryptedBytesCountAsReadable) {
  ASSERT_TRUE(streamWriteAll(client(), "0123456789", 10));
  char first[2];
  ASSERT_TRUE(streamReadExact(server(), first, 2, 5000));
  // The rest of the record sits inside the session; the socket is drained.
  EXPECT_TRUE(streamWaitReadable(server(), 0));
  char rest[8];
  EXPECT_TRUE(streamReadExact(server(), rest, 8, 0));
  EXPECT_EQ(std::string(rest, 8), "23456789");
  EXPECT_FALSE(streamWaitReadable(server(), 0));
}

TEST_F(TlsStreamTest, RecordsReadAheadCountAsReadable) {
  // Two writes, two records; both arrive before the first read, which takes
  // them from the socket together. The second then waits inside the session
  // where the socket cannot show it.
  const int handle = static_cast<int>(streamSocketHandle(server()));
  ASSERT_TRUE(streamWriteAll(client(), "abc", 3));
  ASSERT_TRUE(testing::eventually([&] { return queuedBytes(handle) > 0; }));
  const int record = queuedBytes(handle);  // the second is as long
  ASSERT_TRUE(streamWriteAll(client(), "def", 3));
  ASSERT_TRUE(testing::eventually([&] { return queuedBytes(handle) >= 2 * record; }));
  char first[3];
  ASSERT_TRUE(streamReadExact(server(), first, 3, 5000));
  EXPECT_TRUE(streamWaitReadable(server(), 0));
  char second[3];
  ASSERT_TRUE(streamReadExact(server(), second, 3, 0));
  EXPECT_EQ(std::string(second, 3), "def");
}

TEST_F(TlsStreamTest, PeerCloseFailsTheReadAndClosesTheStream) {
  closeStream(client());
  char byte;
  EXPECT_FALSE(streamReadExact(server(), &byte, 1, 5000));
  EXPECT_FALSE(streamIsOpen(server()));
  EXPECT_EQ(server().session(), nullptr);
  EXPECT_EQ(streamSocketHandle(server()), -1);
}

TEST_F(TlsStreamTest, ClosedStreamIsReadableAtOnceAndEveryCallFails) {
  EXPECT_GE(streamSocketHandle(server()), 0);
  closeStream(server());
  closeStream(server());  // a second close does nothing more
  auto start = Clock::now();
  EXPECT_TRUE(streamWaitReadable(server(), -1));
  char byte;
  EXPECT_FALSE(streamReadExact(server(), &byte, 1, -1));
  EXPECT_FALSE(streamWriteAll(server(), "x", 1));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(tlsAccept(server(), LoopbackTls::get().serverContext()));
}

TEST_F(TlsStreamTest, WriteToAVanishedPeerFailsAndCloses) {
  closeStream(client());
  std::vector<uint8_t> block(1 << 20, 7);
  bool ok = true;
  for (int i = 0; i < 64 && ok; ++i) ok = streamWriteAll(server(), block.data(), 1 << 20);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(streamIsOpen(server()));
}

// Without the test main's policy: the binding's own load must keep a write
// to a vanished peer from killing the process.
TEST(TlsStreamSignals, VanishedPeerDoesNotKillTheWriter) {
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        StreamPair pair = LoopbackTls::get().connect();
        if (!pair.server || !pair.client) std::exit(2);
        closeStream(*pair.client);
        std::vector<uint8_t> block(1 << 20, 7);
        for (int i = 0; i < 64 && streamWriteAll(*pair.server, block.data(), 1 << 20); ++i) {
        }
        std::exit(streamIsOpen(*pair.server) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A payload reaches 2^32-1 bytes while the library counts in a signed
// 32-bit int: such a count goes to it in pieces it can take. Run against a
// counting stand-in for the library, in a child process (one binding each);
// exits 0 when the longest write and read went through whole.
[[noreturn]] void exitAfterLongestTransfers() {
  setenv("OT_TLS_LIB", OT_TEST_COUNTING_LIBRARY, 1);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(2);
  TlsStream stream(std::make_shared<Socket>(fds[0]));
  if (!tlsConnect(stream, "gpu-box")) std::exit(3);
  // Address space only: the stand-in touches no byte.
  constexpr uint32_t kLongest = 0xFFFFFFFFu;
  void* area = mmap(nullptr, kLongest, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (area == MAP_FAILED) std::exit(4);
  if (!streamWriteAll(stream, area, kLongest)) std::exit(5);
  if (!streamReadExact(stream, area, kLongest, -1)) std::exit(6);
  using Counted = void (*)(uint64_t*, uint64_t*, int*);
  void* library = dlopen(OT_TEST_COUNTING_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  auto counted = reinterpret_cast<Counted>(dlsym(library, "wirecrypt_counted"));
  if (counted == nullptr) std::exit(7);
  uint64_t written = 0;
  uint64_t read = 0;
  int largest = 0;
  counted(&written, &read, &largest);
  std::exit(written == kLongest && read == kLongest && largest > 0 ? 0 : 8);
}

TEST(TlsStreamLongCounts, CountsBeyondTheLibraryWidthGoInPieces) {
  EXPECT_EXIT(exitAfterLongestTransfers(), ::testing::ExitedWithCode(0), "");
}

// A library whose pending count never takes in what came to the socket
// (the in-memory stand-in, answering 0) leaves those bytes to its read: the
// wait takes the socket at its word, at once, and neither holds the read
// back nor spins. Run in a child process (one binding each); exits 0 when
// every wait answered as it should.
[[noreturn]] void exitAfterWaitsOverALibraryThatLeavesTheSocket() {
  alarm(20);  // a wait that spins ends the child, not the run
  const MemoryTlsPeer idle{};
  if (!testing::attachMemoryTls(OT_TEST_MEMORY_LIBRARY, &idle)) std::exit(2);
  if (tlsPendingTakesSocketBytes()) std::exit(11);  // it says nothing of taking them
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(3);
  TlsStream stream(std::make_shared<Socket>(fds[0]));
  if (!tlsConnect(stream, "gpu-box")) std::exit(4);
  auto start = Clock::now();
  if (streamWaitReadable(stream, 100)) std::exit(5);
  if (Clock::now() - start < std::chrono::milliseconds(100)) std::exit(6);
  if (write(fds[1], "x", 1) != 1) std::exit(7);
  start = Clock::now();
  if (!streamWaitReadable(stream, 5000)) std::exit(8);
  if (Clock::now() - start > std::chrono::seconds(2)) std::exit(9);
  if (!streamWaitReadable(stream, 0) || !streamWaitReadable(stream, -1)) std::exit(10);
  std::exit(0);
}

TEST(TlsStreamWait, ALibraryThatLeavesTheSocketToItsReadIsTakenAtTheSocketsWord) {
  EXPECT_EXIT(exitAfterWaitsOverALibraryThatLeavesTheSocket(), ::testing::ExitedWithCode(0), "");
}

class TlsHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tlsAvailable());
    ASSERT_TRUE(LoopbackTls::get().ready());
  }
};

TEST_F(TlsHandshakeTest, GarbageClientIsRefusedAndTheStreamClosed) {
  auto [serverSocket, clientSocket] = LoopbackTls::get().tcpPair();
  ASSERT_TRUE(serverSocket && clientSocket);
  const char junk[] = "GET / HTTP/1.1\r\nHost: otd\r\n\r\n";
  ASSERT_EQ(send(clientSocket->handle(), junk, sizeof junk, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof junk));
  TlsStream stream(serverSocket);
  auto start = Clock::now();
  EXPECT_FALSE(tlsAccept(stream, LoopbackTls::get().serverContext()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(streamIsOpen(stream));
  EXPECT_FALSE(serverSocket->isOpen());
}

TEST_F(TlsHandshakeTest, SilentClientIsRefusedAtTheDeadline) {
  setenv("OT_TLS_TEST_DEADLINE_MS", "1000", 1);
  auto [serverSocket, clientSocket] = LoopbackTls::get().tcpPair();
  ASSERT_TRUE(serverSocket && clientSocket);
  TlsStream stream(serverSocket);
  auto start = Clock::now();
  EXPECT_FALSE(tlsAccept(stream, LoopbackTls::get().serverContext()));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_FALSE(streamIsOpen(stream));
  unsetenv("OT_TLS_TEST_DEADLINE_MS");
}

TEST_F(TlsHandshakeTest, ClientRefusesAPlainTcpServer) {
  auto [serverSocket, clientSocket] = LoopbackTls::get().tcpPair();
  ASSERT_TRUE(serverSocket && clientSocket);
  closeSocket(*serverSocket);
  TlsStream stream(clientSocket);
  EXPECT_FALSE(tlsConnect(stream, "127.0.0.1"));
  EXPECT_FALSE(streamIsOpen(stream));
}

// A server of another kind (bare OpenSSL, with its default session tickets)
// sends records after the handshake that carry no application data: they
// make the socket readable, yet a read would wait behind them past the
// time-out, until the stall limit closed the stream. The wait ends at its
// time-out instead, with the stream open and in step. Run again over a
// library whose pending count leaves the socket's bytes to its read
// (OT_TLS_LIB set to wirecrypt's decrypted-pending build): whole records
// have come, so its read starts, takes them, and reads on; its receive runs
// out with the wait, and the link ends then, not at the stall limit.
TEST_F(TlsHandshakeTest, RecordsWithoutApplicationDataAreNotReadable) {
  auto [serverSocket, clientSocket] = LoopbackTls::get().tcpPair();
  ASSERT_TRUE(serverSocket && clientSocket);
  using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  Context context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_TRUE(context);
  ASSERT_EQ(SSL_CTX_set_num_tickets(context.get(), 2), 1);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), LoopbackTls::get().certPath().c_str()),
            1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), LoopbackTls::get().keyPath().c_str(),
                                        SSL_FILETYPE_PEM),
            1);
  std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(context.get()), SSL_free);
  ASSERT_TRUE(server);
  ASSERT_EQ(SSL_set_fd(server.get(), static_cast<int>(serverSocket->handle())), 1);
  auto accepted = std::async(std::launch::async, [&] { return SSL_accept(server.get()) == 1; });
  TlsStream stream(clientSocket);
  ASSERT_TRUE(tlsConnect(stream, "127.0.0.1"));
  ASSERT_TRUE(accepted.get()) << "the tickets went out with the handshake";

  char word[4];
  const auto start = Clock::now();
  EXPECT_FALSE(streamReadExact(stream, word, sizeof word, 300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the time-out, not a stall limit";
  if (!tlsPendingTakesSocketBytes()) {
    EXPECT_FALSE(streamIsOpen(stream));
    return;
  }
  ASSERT_TRUE(streamIsOpen(stream));
  size_t written = 0;
  ASSERT_EQ(SSL_write_ex(server.get(), "ping", 4, &written), 1);
  ASSERT_TRUE(streamReadExact(stream, word, sizeof word, 5000));
  EXPECT_EQ(std::string(word, 4), "ping");
  closeStream(stream);
}

TEST_F(TlsHandshakeTest, NullServerContextFailsAndCloses) {
  auto [serverSocket, clientSocket] = LoopbackTls::get().tcpPair();
  ASSERT_TRUE(serverSocket);
  TlsStream stream(serverSocket);
  EXPECT_FALSE(tlsAccept(stream, nullptr));
  EXPECT_FALSE(streamIsOpen(stream));
}

TEST_F(TlsHandshakeTest, StreamReleasedWithoutCloseEndsItsSession) {
  // The server's socket outlives its stream here, so only the end of the
  // session (its close_notify) can end the client's read; leak checking (the
  // sanitizer builds) also sees a session that stays.
  auto [serverSocket, clientSocket] = LoopbackTls::get().tcpPair();
  ASSERT_TRUE(serverSocket && clientSocket);
  auto server = std::make_unique<TlsStream>(serverSocket);
  TlsStream client(clientSocket);
  auto accepted = std::async(std::launch::async, [&] {
    return tlsAccept(*server, LoopbackTls::get().serverContext());
  });
  ASSERT_TRUE(tlsConnect(client, "localhost"));
  ASSERT_TRUE(accepted.get());
  server.reset();
  EXPECT_TRUE(serverSocket->isOpen());
  char byte;
  EXPECT_FALSE(streamReadExact(client, &byte, 1, 2000));
  EXPECT_FALSE(streamIsOpen(client)) << "the read ended at close_notify; it did not time out";
  closeStream(client);
}

}  // namespace
}  // namespace ot
