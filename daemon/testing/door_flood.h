// Test and benchmark fixture: hostile peers at otd's door, from several
// loopback addresses (127.0.0.2 to .251, then 127.0.1.2 on), each on a thread of its own, that
// never authenticate and come back at once when dropped: TCP connections
// that never start TLS, ones that send the first byte of a TLS record
// (0x16) or a whole ClientHello and then nothing, ones that finish TLS,
// read HELLO and send nothing, ones that trickle a TLS handshake a byte
// every 100 ms, and ones that send a whole ClientHello and, once the
// daemon replies, trickle a record a byte every 150 ms. A peer may also
// close and reconnect on its own every renewMs, to stay under the daemon's
// deadlines. stop() (or the flood's end) shuts every peer's socket
// down and joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ot::testing {

enum class DoorPeer {
  SilentTcp,
  OneByte,
  WholeClientHello,
  SilentAfterHello,
  TrickledHandshake,
  TrickleAfterServerHello,
};

struct DoorFloodPlan {
  DoorPeer peer = DoorPeer::SilentAfterHello;
  int32_t peers = 0;
  int32_t addresses = 1;  // address(0) up to address(addresses - 1)
  int32_t renewMs = 0;    // 0: each holds its connection until dropped
};

class DoorFlood {
 public:
  DoorFlood(uint16_t port, DoorFloodPlan plan);
  ~DoorFlood() { stop(); }
  DoorFlood(const DoorFlood&) = delete;
  DoorFlood& operator=(const DoorFlood&) = delete;

  // The address of the flood's first source, for a program among it.
  static std::string firstAddress() { return address(0); }
  // The flood's source of this number, from 0.
  static std::string address(int32_t source);
  // Connections made so far.
  uint64_t connections() const { return connections_.load(); }
  // Of the connections the daemon replied to and then ended, how long each
  // stood between the daemon's first reply and its end, in the order they
  // ended.
  std::vector<int32_t> closedAfterReplyMs() const;
  void stop();

 private:
  void runPeer(int32_t index);
  // After its opening bytes: waits for the connection's end, trickling
  // bytes meanwhile if it is a trickling peer.
  void stallOrTrickle(int socket, int64_t renewAtMicros);
  // What a look at a peer's socket (up to 50 ms) saw: nothing, bytes from
  // the daemon, the daemon's end of the connection, or the peer's own end
  // (stopped, or due for renewal).
  enum class Look { Quiet, Heard, Closed, Due };
  Look look(int socket, int64_t renewAtMicros);

  const uint16_t port_;
  // What a OneByte or WholeClientHello peer sends before it stalls (or a
  // TrickleAfterServerHello one before it trickles).
  std::vector<uint8_t> opening_;
  const DoorFloodPlan plan_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> connections_{0};
  mutable std::mutex lock_;  // guards open_ and closedAfterReplyMs_
  std::set<int> open_;       // the peers' sockets now
  std::vector<int32_t> closedAfterReplyMs_;
  std::vector<std::thread> threads_;
};

}  // namespace ot::testing
