/*
 * Runs each stream operation on the server end of a connected TCP pair while the test drives the
 * client end as a peer that stays silent, sends in pieces or closes. Each Case gives the
 * operation, its result as text, whether the socket must still be open afterwards and a time
 * bound, so the same body checks the results, the closing and the waiting of every edge case. Two
 * further tests check that the read time-out bounds each wait rather than the whole read, and that
 * one exact read spans many receives.
 */
#include "monitor/net/socket_stream.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/base/clock.h"
#include "runtime/testing/case_name.h"
#include "runtime/testing/tcp_pair.h"

namespace ot {
namespace {

// What the test does to its end of the link before (and while) the
// operation runs on the server's end.
enum class Peer { kSilent, kSendsTenInTwoPieces, kSendsFiveThenCloses, kCloses };

struct Case {
  const char* name;
  Peer peer;
  // The operation on the server's end; its result as text.
  std::function<std::string(Socket&)> operation;
  std::string result;
  // Whether the server's socket is still open after the operation, which tells a time-out (open)
  // from a peer close or error (closed).
  bool openAfter;
  int64_t atMostMs;  // how long the operation may take
};

// gtest prints a parameter through PrintTo; printing only the name keeps failure output short.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// "At once", with room for a loaded machine.
constexpr int64_t kAtOnceMs = 250;

std::string readExact(Socket& socket, uint32_t n, int32_t timeoutMs) {
  // 16 bytes, so every n passed here must be at most 16; zeroed so n = 0 yields an empty string.
  char buffer[16] = {};
  if (!socketReadExact(socket, buffer, n, timeoutMs)) return "false";
  return std::string(buffer, n);
}

std::string receiveData(Socket& socket, uint32_t n) {
  std::optional<std::vector<uint8_t>> data = socketReceiveData(socket, n);
  // The brackets tell an empty read ("[]") from no buffer at all ("none").
  return data ? "[" + std::string(data->begin(), data->end()) + "]" : "none";
}

class SocketStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(SocketStreamTest, Operation) {
  const Case& c = GetParam();
  testing::TcpPair pair = testing::connectTcpPair();
  ASSERT_TRUE(pair.server && pair.client);
  std::thread peer([&] {
    switch (c.peer) {
      case Peer::kSilent:
        break;
      case Peer::kSendsTenInTwoPieces:
        socketSendAll(*pair.client, "01234", 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        socketSendAll(*pair.client, "56789", 5);
        break;
      case Peer::kSendsFiveThenCloses:
        socketSendAll(*pair.client, "01234", 5);
        closeSocket(*pair.client);
        break;
      case Peer::kCloses:
        closeSocket(*pair.client);
        break;
    }
  });
  // Peers that close are joined before the operation so their bytes and close are already sent and
  // the result does not depend on timing.
  if (c.peer == Peer::kCloses || c.peer == Peer::kSendsFiveThenCloses) peer.join();
  // Gives a close time to arrive.
  if (c.peer == Peer::kCloses) waitReadable(*pair.server, 1000);
  // Only the operation is timed, not the peer's set-up.
  const int64_t start = monotonicMicros();
  const std::string result = c.operation(*pair.server);
  const int64_t tookMs = (monotonicMicros() - start) / 1000;
  // The ten-in-two-pieces peer is still sending while the operation runs, so it is joined only
  // here.
  if (peer.joinable()) peer.join();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(pair.server->isOpen(), c.openAfter);
  EXPECT_LE(tookMs, c.atMostMs);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeList, SocketStreamTest,
    ::testing::Values(
        Case{"read exact of 0 bytes is true at once", Peer::kSilent,
             [](Socket& s) { return readExact(s, 0, -1); }, "", true, kAtOnceMs},
        Case{"read exact without limit waits for each piece", Peer::kSendsTenInTwoPieces,
             [](Socket& s) { return readExact(s, 10, -1); }, "0123456789", true, 2000},
        Case{"read exact times out and leaves the socket open", Peer::kSilent,
             [](Socket& s) { return readExact(s, 4, 60); }, "false", true, 1000},
        Case{"read exact of a peer that closes halfway is false and closes",
             Peer::kSendsFiveThenCloses, [](Socket& s) { return readExact(s, 10, 1000); }, "false",
             false, 1000},
        Case{"receive data with nothing pending is empty at once", Peer::kSilent,
             [](Socket& s) { return receiveData(s, 16); }, "[]", true, kAtOnceMs},
        Case{"receive data takes what is there", Peer::kSendsFiveThenCloses,
             [](Socket& s) {
               // receiveData does not wait, so the test waits for the bytes first; only 3 of the 5
               // are taken and the socket stays open.
               waitReadable(s, 1000);
               return receiveData(s, 3);
             },
             "[012]", true, 1000},
        Case{"receive data after the peer closed is none and closes", Peer::kCloses,
             [](Socket& s) { return receiveData(s, 16); }, "none", false, kAtOnceMs},
        Case{"receive data of 0 bytes is empty", Peer::kSendsFiveThenCloses,
             [](Socket& s) {
               waitReadable(s, 1000);
               // With n = 0 socketReceiveSome returns 0 before recv, so the close already pending
               // is not seen and the socket stays open.
               return receiveData(s, 0);
             },
             "[]", true, kAtOnceMs},
        Case{"receive some on a closed socket is -1", Peer::kSilent,
             [](Socket& s) {
               // Closing first checks the closed-socket path, which returns -1 without touching
               // the handle.
               closeSocket(s);
               char byte;
               return std::to_string(socketReceiveSome(s, &byte, 1));
             },
             "-1", false, kAtOnceMs},
        Case{"send of 0 bytes is true on an open socket", Peer::kSilent,
             [](Socket& s) { return std::to_string(socketSendAll(s, "", 0)); }, "1", true, kAtOnceMs},
        Case{"send of 0 bytes is false on a closed socket", Peer::kSilent,
             [](Socket& s) {
               closeSocket(s);
               return std::to_string(socketSendAll(s, "", 0));
             },
             "0", false, kAtOnceMs},
        Case{"send of no text is false and touches nothing", Peer::kSilent,
             [](Socket& s) { return std::to_string(socketSendText(s, std::nullopt)); }, "0", true, kAtOnceMs},
        Case{"sends to a peer that is gone fail and close", Peer::kCloses,
             [](Socket& s) {
               // The first sends may still be taken; the reset fails a later one.
               const std::string chunk(65536, 'x');
               // Up to 64 chunks of 64 KiB, 5 ms apart, give the reset from the closed peer time
               // to arrive; a send after it fails and closes the socket.
               for (int i = 0; i < 64; ++i) {
                 if (!socketSendText(s, chunk)) return std::string("failed");
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
               }
               return std::string("all sent");
             },
             "failed", false, 2000}),
    testing::RowName{});

// Ten bytes 50 ms apart take longer than the 300 ms time-out, which bounds
// each wait only.
TEST(SocketStream, ReadExactTimeOutBoundsEachWaitNotTheWholeRead) {
  testing::TcpPair pair = testing::connectTcpPair();
  ASSERT_TRUE(pair.server && pair.client);
  std::thread trickle([&] {
    // Ten one-byte sends 50 ms apart take about 450 ms in all, longer than the 300 ms time-out,
    // while each gap stays well under it.
    for (char c = '0'; c <= '9'; ++c) {
      socketSendAll(*pair.client, &c, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const int64_t start = monotonicMicros();
  EXPECT_EQ(readExact(*pair.server, 10, 300), "0123456789");
  // At least 300 ms shows the whole read outlasted the time-out yet still succeeded.
  EXPECT_GE(monotonicMicros() - start, 300 * 1000);
  trickle.join();
}

TEST(SocketStream, ReadExactFillsAcrossReceives) {
  testing::TcpPair pair = testing::connectTcpPair();
  ASSERT_TRUE(pair.server && pair.client);
  // 1 MiB is more than one receive takes, so the read must loop.
  std::string big(1 << 20, '\0');
  // Bytes cycle by steps of 7, so a dropped or reordered piece shows in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The send runs on its own thread because it blocks until the reader makes room.
  std::thread sender([&] { EXPECT_TRUE(socketSendText(*pair.client, big)); });
  std::string got(big.size(), '\0');
  EXPECT_TRUE(socketReadExact(*pair.server, got.data(), static_cast<uint32_t>(got.size()), 2000));
  sender.join();
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace ot
