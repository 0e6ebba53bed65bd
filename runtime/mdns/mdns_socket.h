// The UDP side of multicast DNS. MdnsChannel is what the browse and the
// responder need of the network and the clock; MdnsSocket is its real form
// on a UDP socket, and tests script another. A channel belongs to the one
// thread that uses it and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/base/clock.h"
#include "runtime/mdns/mdns_packet.h"

namespace ot {

inline constexpr Ipv4Address kMdnsGroup{224, 0, 0, 251};
inline constexpr Ipv4Address kLoopbackAddress{127, 0, 0, 1};
inline constexpr uint16_t kMdnsPort = 5353;
// Receive buffer of both roles.
inline constexpr int32_t kMdnsDatagramMax = 1500;

class MdnsChannel {
 public:
  virtual ~MdnsChannel() = default;
  // True when the whole datagram was sent to the IPv4 address and port.
  virtual bool sendDatagram(std::span<const uint8_t> bytes, const Ipv4Address& address,
                            uint16_t port) = 0;
  // Waits up to waitMs for one datagram; its length (0 for an empty one) with
  // the source filled in, or -1 when nothing came in time or the read failed.
  virtual int32_t receiveDatagram(uint8_t* buffer, int32_t capacity, Ipv4Address& source,
                                  uint16_t& sourcePort, int32_t waitMs) = 0;
  // Later multicast sends leave through the loopback interface (best effort).
  virtual void sendMulticastOnLoopback() = 0;
  // Whether a sender lies on a directly connected subnet (mdns_on_link.h).
  virtual bool isOnLinkSource(const Ipv4Address& source) = 0;
  virtual void close() = 0;
  // Whole milliseconds of the monotonic clock.
  virtual int64_t nowMillis() { return monotonicMicros() / 1000; }
};

// A UDP socket, open from creation until closeMdnsSocket (or its
// destruction, which closes it too).
class MdnsSocket final : public MdnsChannel {
 public:
  explicit MdnsSocket(int handle) : handle_(handle), open_(true) {}
  ~MdnsSocket() override;
  MdnsSocket(const MdnsSocket&) = delete;
  MdnsSocket& operator=(const MdnsSocket&) = delete;

  bool sendDatagram(std::span<const uint8_t> bytes, const Ipv4Address& address,
                    uint16_t port) override;
  int32_t receiveDatagram(uint8_t* buffer, int32_t capacity, Ipv4Address& source,
                          uint16_t& sourcePort, int32_t waitMs) override;
  void sendMulticastOnLoopback() override;
  bool isOnLinkSource(const Ipv4Address& source) override;
  void close() override;

  int handle() const { return handle_; }
  bool isOpen() const { return open_; }
  std::string describe() const;  // "<MdnsSocket>(low 16 bits of the handle, open)"

 private:
  friend void closeMdnsSocket(MdnsSocket& socket);
  int handle_;  // kept after the close, for describe
  bool open_;
};

// A UDP socket; with bindToMdnsPort it is bound to 0.0.0.0:5353 with address
// reuse, joined to 224.0.0.251 on the default interface and on 127.0.0.1
// (join failures are ignored) and sends with IP TTL 255, else unbound. None
// when the socket cannot be made or bound.
std::unique_ptr<MdnsSocket> openMdnsSocket(bool bindToMdnsPort);

// Closes the handle once; later calls do nothing.
void closeMdnsSocket(MdnsSocket& socket);

}  // namespace ot
