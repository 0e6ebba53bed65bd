/*
 * Tests the WebSocket server end to end over loopback sockets: the handshake table, path and
 * header access, the head deadline and size limit, frame encoding, sending and failure, reads
 * through a secure session, client frame parsing and the ping backlog. Tests that accept do so on
 * an async task, because the accept blocks until a client has connected and sent its head.
 */
#include "monitor/websocket/websocket_server.h"

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/net/socket_stream.h"
#include "monitor/websocket/client_frames.h"
#include "monitor/websocket/frame.h"
#include "monitor/websocket/ping_backlog.h"
#include "runtime/base/clock.h"
#include "monitor/testing/read_until_closed.h"
#include "runtime/testing/case_name.h"
#include "runtime/testing/tcp_pair.h"

namespace ot {
namespace {

constexpr std::string_view kSampleAccept =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
constexpr std::string_view kRefusal = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

// Builds a request like a browser's with the method, the Upgrade line and the key header's name
// left to the caller. upgradeLine carries its own CR LF, so an empty one drops the header.
std::string browserRequest(std::string_view method, std::string_view upgradeLine,
                           std::string_view keyName = "Sec-WebSocket-Key") {
  std::string request(method);
  request += " /feed?x=1 HTTP/1.1\r\nHost: localhost:7481\r\n";
  request += upgradeLine;
  request += "Connection: Upgrade\r\n";
  request += keyName;
  request += ": dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return request;
}

class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which is then read back for clients to connect to.
    server_ = listenWebSocket(0);
    ASSERT_TRUE(server_);
    port_ = socketLocalPort(*server_->listener).value_or(0);
  }
  SocketRef connectClient() { return connectSocket("127.0.0.1", port_, 2000); }
  // Runs the accept on its own thread so the test can connect and write while it waits.
  std::future<std::shared_ptr<WebSocket>> acceptLater() {
    return std::async(std::launch::async, [this] { return acceptWebSocket(*server_, 3000); });
  }

  std::unique_ptr<WebSocketServer> server_;
  uint16_t port_ = 0;
};

struct HandshakeCase {
  const char* name;
  std::string request;
  std::string_view reply;  // what the client reads before the close
  bool accepted;
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class HandshakeTest : public WebSocketServerTest, public ::testing::WithParamInterface<HandshakeCase> {};

// Rows that are refused with a 400 get it at once. Rows with no full head end in silence when the
// server gives up reading.
TEST_P(HandshakeTest, AnswersAsTheUpgradeDeserves) {
  const HandshakeCase& c = GetParam();
  // Short limits keep the rows that end in silence quick.
  server_->limits = {300, 600};
  auto accepted = acceptLater();
  SocketRef client = connectClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(socketSendText(*client, c.request));
  // Waits for the accept to finish, whatever the row's outcome, before reading the reply.
  std::shared_ptr<WebSocket> webSocket = accepted.get();
  EXPECT_EQ(webSocket != nullptr, c.accepted);
  if (webSocket) {
    // The reply is all there is until the server closes.
    webSocket.reset();
  }
  // Every byte up to the close must match, so a reply followed by stray bytes also fails.
  EXPECT_EQ(testing::readUntilClosed(*client), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"a browser's upgrade", browserRequest("GET", "Upgrade: websocket\r\n"),
                      kSampleAccept, true},
        HandshakeCase{"upgrade value in mixed case", browserRequest("GET", "Upgrade: WebSocket\r\n"),
                      kSampleAccept, true},
        HandshakeCase{"header names in upper case",
                      browserRequest("GET", "UPGRADE:   websocket \t\r\n", "SEC-WEBSOCKET-KEY"),
                      kSampleAccept, true},
        HandshakeCase{"an empty key counts as present",
                      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:\r\n\r\n",
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=\r\n\r\n",
                      true},
        HandshakeCase{"a later duplicate replaces the earlier",
                      "GET / HTTP/1.1\r\nUpgrade: h2c\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                      kSampleAccept, true},
        HandshakeCase{"a second upgrade token", browserRequest("GET", "Upgrade: websocket, foo\r\n"),
                      kRefusal, false},
        HandshakeCase{"no upgrade header", browserRequest("GET", ""), kRefusal, false},
        HandshakeCase{"no key header",
                      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", kRefusal, false},
        HandshakeCase{"method in lower case", browserRequest("get", "Upgrade: websocket\r\n"),
                      kRefusal, false},
        HandshakeCase{"POST", browserRequest("POST", "Upgrade: websocket\r\n"), kRefusal, false},
        HandshakeCase{"bare LF line ends never end the head",
                      "GET / HTTP/1.1\nUpgrade: websocket\nSec-WebSocket-Key: x\n\n", "", false},
        HandshakeCase{"a client that sends nothing", "", "", false},
        HandshakeCase{"a head longer than 16384 bytes",
                      "GET / HTTP/1.1\r\nX: " + std::string(16384, 'a') + "\r\n\r\n", "", false}),
    testing::RowName{});

TEST_F(WebSocketServerTest, KeepsThePathAndHeadersOfTheHandshake) {
  auto accepted = acceptLater();
  SocketRef client = connectClient();
  ASSERT_TRUE(client && socketSendText(*client, browserRequest("GET", "Upgrade: websocket\r\n")));
  std::shared_ptr<WebSocket> webSocket = accepted.get();
  ASSERT_TRUE(webSocket);
  EXPECT_TRUE(webSocket->open);
  // The target keeps its query string; requestPath stops only at the space.
  EXPECT_EQ(webSocket->path, "/feed?x=1");
  // The name is asked for in upper case and still found, as stored names are lower-cased.
  ASSERT_TRUE(requestHeader(*webSocket, "HOST"));
  EXPECT_EQ(*requestHeader(*webSocket, "HOST"), "localhost:7481");
  EXPECT_EQ(requestHeader(*webSocket, "origin"), nullptr);
  // Compared with the failed socket's "(0, 0, 0, 1006, 0, 0)", the second field follows open and
  // the fourth closeCode.
  EXPECT_EQ(webSocket->describe(), "<WebSocket>(0, 1, 0, 0, 0, 0)");
}

// A client that sends a byte well within every per-byte wait is still cut
// off when the head's deadline passes, so it cannot hold the serial accept.
TEST_F(WebSocketServerTest, ATricklingHeadEndsAtTheHandshakeDeadline) {
  // The first limit of 10000 is far above the 50 ms gap between bytes, so only the 500 limit can
  // end this read.
  server_->limits = {10000, 500};
  auto accepted = acceptLater();
  SocketRef client = connectClient();
  ASSERT_TRUE(client);
  const int64_t start = monotonicMicros();
  std::thread trickle([&] {
    const std::string request = browserRequest("GET", "Upgrade: websocket\r\n");
    for (char c : request) {
      // Stops as soon as the server side has cut the connection, instead of sending the whole
      // request.
      if (!socketSendAll(*client, &c, 1) || !client->isOpen()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // A guard so the thread ends even if the server never closes.
      if (monotonicMicros() - start > 3'000'000) break;
    }
  });
  EXPECT_EQ(accepted.get(), nullptr);
  // Measured before the join, so the trickle thread's last sleep is not counted.
  const int64_t tookMs = (monotonicMicros() - start) / 1000;
  trickle.join();
  // A 500 ms deadline with some slack for scheduling on either side.
  EXPECT_GE(tookMs, 450);
  EXPECT_LT(tookMs, 2500);
}

// The limit counts the final CR LF CR LF: a head of exactly 16384 bytes is
// taken, one byte more is refused before that byte is read.
TEST(RequestHead, TakesAHeadOfExactlyTheLimitAndNoMore) {
  auto readFrom = [](const std::string& bytes, size_t& at) {
    return readHeadBytes([&](uint8_t& byte) {
      if (at == bytes.size()) return false;
      byte = static_cast<uint8_t>(bytes[at++]);
      return true;
    });
  };
  const std::string opening = "GET / HTTP/1.1\r\nX: ";
  // The opening is 19 bytes, so 16361 fill bytes and the final 4 make 16384.
  const std::string longest = opening + std::string(kMaxRequestHead - opening.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(longest.size(), kMaxRequestHead);
  size_t at = 0;
  EXPECT_EQ(readFrom(longest, at), longest);
  // One extra byte shifts the terminator to end at byte 16385, past what the reader may take.
  const std::string tooLong = opening + "b" + longest.substr(opening.size());
  at = 0;
  EXPECT_EQ(readFrom(tooLong, at), std::nullopt);
  EXPECT_EQ(at, kMaxRequestHead) << "bytes read before giving up";
}

TEST(WebSocketFrame, HeadersForEachLengthForm) {
  struct Case {
    uint32_t n;
    std::vector<uint8_t> header;
  };
  // 125 fits in the 7-bit length, 126 to 65535 take the 0x7e form with 16 bits, and 65536 takes
  // the 0x7f form with 64 bits, big-endian.
  const Case cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 0x7e, 0x00, 0x7e}},
      {65535, {0x81, 0x7e, 0xff, 0xff}},
      {65536, {0x81, 0x7f, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> payload(c.n);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> frame = webSocketFrame(1, payload.data(), c.n, std::nullopt);
    ASSERT_EQ(frame.size(), c.header.size() + c.n) << c.n;
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + c.header.size()), c.header) << c.n;
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + c.header.size(), frame.end()), payload) << c.n;
  }
  // 0x1a masked to four bits is 0xa, and the final-frame bit 0x80 makes 0x8a.
  EXPECT_EQ(webSocketFrame(0x1a, nullptr, 0, std::nullopt)[0], 0x8a) << "opcode kept to 4 bits";
}

TEST(WebSocketFrame, AMaskedFrameCarriesItsKeyAndUnmasksToThePayload) {
  const std::string payload = "hello, feed";
  const std::vector<uint8_t> frame = webSocketFrame(1, payload.data(), 11, 0x37fa213d);
  ASSERT_EQ(frame.size(), 2u + 4 + 11);
  // The top bit of the second byte marks a masked frame, and the low bits hold the length, 11.
  EXPECT_EQ(frame[1], 0x80 | 11);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 2, frame.begin() + 6),
            (std::vector<uint8_t>{0x37, 0xfa, 0x21, 0x3d}));
  std::string unmasked;
  // Each payload byte is XORed with the key byte at its index mod 4.
  for (size_t i = 0; i < 11; ++i) unmasked.push_back(static_cast<char>(frame[6 + i] ^ frame[2 + i % 4]));
  EXPECT_EQ(unmasked, payload);
  EXPECT_TRUE(maskRandom().has_value());
}

TEST(WebSocketSend, AFrameArrivesWholeOnTheWire) {
  testing::TcpPair pair = testing::connectTcpPair();
  ASSERT_TRUE(pair.server && pair.client);
  WebSocket webSocket(WsTransport{pair.server, nullptr});
  webSocket.open = true;
  // 70000 bytes is past 65535, so the header takes the 10-byte form read below.
  const std::string payload(70000, 'j');
  ASSERT_TRUE(sendWebSocketFrame(webSocket, 1, payload.data(), static_cast<uint32_t>(payload.size())));
  std::vector<uint8_t> got(10 + payload.size());
  ASSERT_TRUE(socketReadExact(*pair.client, got.data(), static_cast<uint32_t>(got.size()), 2000));
  EXPECT_EQ(got, webSocketFrame(1, payload.data(), static_cast<uint32_t>(payload.size()), std::nullopt));
}

// Once a send failed the WebSocket stays closed: a later send returns false
// and puts nothing on whatever socket the transport holds.
TEST(WebSocketSend, AFailedSendSets1006AndLaterSendsTouchNothing) {
  testing::TcpPair pair = testing::connectTcpPair();
  ASSERT_TRUE(pair.server && pair.client);
  WebSocket webSocket(WsTransport{pair.server, nullptr});
  webSocket.open = true;
  // The client end is closed first, so sends fail once the peer refuses more data.
  closeSocket(*pair.client);
  const std::string payload(65536, 'x');
  bool failed = false;
  // The first sends can still land in kernel buffers, so the test keeps sending 64 KiB frames, up
  // to 200 times, until one fails.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !sendWebSocketFrame(webSocket, 1, payload.data(), static_cast<uint32_t>(payload.size()));
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(webSocket.closeCode, 1006);
  EXPECT_FALSE(webSocket.open);
  EXPECT_FALSE(pair.server->isOpen());
  EXPECT_EQ(webSocket.describe(), "<WebSocket>(0, 0, 0, 1006, 0, 0)");

  testing::TcpPair sentinel = testing::connectTcpPair();
  ASSERT_TRUE(sentinel.server && sentinel.client);
  // A working socket put into the closed WebSocket shows that the failed state alone stops the
  // later send.
  webSocket.transport.socket = sentinel.server;
  EXPECT_FALSE(sendWebSocketFrame(webSocket, 1, "x", 1));
  EXPECT_TRUE(sentinel.server->isOpen());
  EXPECT_FALSE(waitReadable(*sentinel.client, 100)) << "a byte reached the wire";
  // Failing an already failed WebSocket keeps the first close code.
  failWebSocket(webSocket);
  EXPECT_EQ(webSocket.closeCode, 1006) << "a set code stays";
}

// A stand-in secure session over a pipe of bytes in memory.
class ScriptedSession : public SecureSession {
 public:
  explicit ScriptedSession(std::string incoming) : incoming_(std::move(incoming)) {}
  // Every write succeeds and is recorded, so the test can see what went through the session.
  bool write(const void* bytes, uint32_t n) override {
    written.append(static_cast<const char*>(bytes), n);
    return true;
  }
  int32_t read(void* buffer, uint32_t capacity) override {
    // Gives what is left, up to capacity, and 0 once the script runs out.
    const size_t n = std::min<size_t>(capacity, incoming_.size() - at_);
    std::memcpy(buffer, incoming_.data() + at_, n);
    at_ += n;
    return static_cast<int32_t>(n);
  }
  void close() override { ++closes; }

  std::string written;
  int closes = 0;

 private:
  std::string incoming_;
  size_t at_ = 0;
};

TEST(WebSocketTransport, ReadsAndSendsThroughASecureSession) {
  testing::TcpPair pair = testing::connectTcpPair();
  ASSERT_TRUE(pair.server && pair.client);
  auto session = std::make_unique<ScriptedSession>("abcdef");
  ScriptedSession* seen = session.get();
  WsTransport transport{pair.server, std::move(session)};
  char got[4] = {};
  // Four of the six scripted bytes come from the session, not from the TCP socket.
  EXPECT_TRUE(transportReadExact(transport, got, 4, 0));
  EXPECT_EQ(std::string(got, 4), "abcd");
  EXPECT_TRUE(transportSend(transport, "reply", 5));
  EXPECT_EQ(seen->written, "reply");
  EXPECT_FALSE(waitReadable(*pair.client, 50)) << "bytes bypassed the session";
  // Two bytes are left: a read of four meets the end of the stream.
  EXPECT_FALSE(transportReadExact(transport, got, 4, 0));
  // A short read tears the transport down: the session is dropped and the socket closed.
  EXPECT_EQ(transport.secureSession, nullptr);
  EXPECT_FALSE(pair.server->isOpen());
}

TEST(ClientFrames, ReadsMaskedAndUnmaskedFramesAsTheyCome) {
  ClientFrameReader reader;
  // A masked pong of 8 bytes, given a byte at a time: whole only at its end.
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> pong = webSocketFrame(0xA, payload.data(), 8, 0xA1B2C3D4u);
  // The frame is 2 header bytes, 4 key bytes and 8 payload bytes; no byte before the last
  // completes it.
  for (size_t i = 0; i + 1 < pong.size(); ++i) {
    reader.add(&pong[i], 1);
    EXPECT_FALSE(reader.next()) << i;
  }
  reader.add(&pong.back(), 1);
  std::optional<ClientFrame> frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0xA);
  EXPECT_EQ(frame->payload, payload);
  // Two frames in one piece, the second unmasked with a 16-bit length.
  const std::vector<uint8_t> text(300, 'x');
  // A masked close frame with no payload, followed in the same piece by an unmasked frame.
  std::vector<uint8_t> two = webSocketFrame(0x8, nullptr, 0, 7u);
  const std::vector<uint8_t> plain = webSocketFrame(0x1, text.data(), 300, std::nullopt);
  two.insert(two.end(), plain.begin(), plain.end());
  reader.add(two.data(), two.size());
  frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0x8);
  EXPECT_TRUE(frame->payload.empty());
  frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, text);
  // Both frames are consumed, and nothing is left over from the piece.
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.failed());
}

TEST(ClientFrames, AFrameLongerThanTheLimitFailsTheReader) {
  ClientFrameReader reader;
  const std::vector<uint8_t> big(kClientFrameMax + 1, 'y');
  const std::vector<uint8_t> frame = webSocketFrame(0x2, big.data(), static_cast<uint32_t>(big.size()), 1u);
  reader.add(frame.data(), 10);  // the header says enough
  // The reader fails from the declared length alone, before any payload arrives.
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.failed());
}

TEST(PingBacklog, APongAnswersItsPingAndEveryOneBefore) {
  PingBacklog backlog;
  EXPECT_TRUE(backlog.keptUp(1'000'000, 300'000));
  backlog.sent(1'000'000, 1'000'000);
  backlog.sent(1'100'000, 1'100'000);
  backlog.sent(1'200'000, 1'200'000);
  // The oldest ping was written at 1.0 s, so 1.3 s is exactly the 300000 limit and still counts as
  // kept up.
  EXPECT_TRUE(backlog.keptUp(1'300'000, 300'000));
  EXPECT_FALSE(backlog.keptUp(1'300'001, 300'000));
  const std::array<uint8_t, 8> second = pingPayload(1'100'000);
  backlog.answered(second);
  // The echo of 1.1 s clears the first two pings, leaving the 1.2 s one as the oldest.
  EXPECT_TRUE(backlog.keptUp(1'500'000, 300'000));  // only the third is left
  EXPECT_FALSE(backlog.keptUp(1'500'001, 300'000));
  const uint8_t odd[3] = {0, 0, 1};
  backlog.answered(odd);  // no answer to a ping of ours
  EXPECT_FALSE(backlog.keptUp(1'500'001, 300'000));
  backlog.answered(pingPayload(1'150'000));  // not a time a ping was sent
  backlog.answered(pingPayload(9'000'000));  // nor one later than every ping
  EXPECT_FALSE(backlog.keptUp(1'500'001, 300'000));
  backlog.answered(pingPayload(1'200'000));
  // With every ping answered, no time is too late.
  EXPECT_TRUE(backlog.keptUp(9'000'000, 300'000));
  // Queued at 2 s behind a snapshot the socket took until 5 s: awaited
  // from 5 s.
  backlog.sent(2'000'000, 5'000'000);
  EXPECT_TRUE(backlog.keptUp(5'300'000, 300'000));
  EXPECT_FALSE(backlog.keptUp(5'300'001, 300'000));
}

}  // namespace
}  // namespace ot
