// Test helper: an MdnsChannel on a scripted clock. Datagrams arrive at set
// times; a wait with nothing due moves the clock by the whole wait. Sends are
// recorded. Used by one test thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "runtime/mdns/mdns_socket.h"

namespace ot::testing {

class ScriptedMdnsChannel final : public MdnsChannel {
 public:
  struct Arrival {
    int64_t atMs;  // from the channel's start
    std::vector<uint8_t> bytes;
    Ipv4Address source;
    uint16_t sourcePort;
  };
  struct Sent {
    std::vector<uint8_t> bytes;
    Ipv4Address address;
    uint16_t port;
    bool onLoopback;  // sent after sendMulticastOnLoopback
  };

  static constexpr int64_t kStartMs = 100000;

  void arrive(Arrival arrival) { arrivals_.push_back(std::move(arrival)); }
  void failSends() { failSends_ = true; }
  void setOffLink(const Ipv4Address& source) { offLink_.insert(source); }
  // Called when a wait finds nothing more in the script (e.g. to set stop).
  void onScriptEnd(std::function<void()> hook) { onScriptEnd_ = std::move(hook); }

  bool sendDatagram(std::span<const uint8_t> bytes, const Ipv4Address& address,
                    uint16_t port) override {
    sent.push_back({{bytes.begin(), bytes.end()}, address, port, onLoopback_});
    return !failSends_;
  }
  int32_t receiveDatagram(uint8_t* buffer, int32_t capacity, Ipv4Address& source,
                          uint16_t& sourcePort, int32_t waitMs) override {
    waits.push_back(waitMs);
    if (arrivals_.empty() || kStartMs + arrivals_.front().atMs > nowMs_ + waitMs) {
      nowMs_ += waitMs;
      if (arrivals_.empty() && onScriptEnd_) onScriptEnd_();
      return -1;
    }
    Arrival next = std::move(arrivals_.front());
    arrivals_.pop_front();
    nowMs_ = std::max(nowMs_, kStartMs + next.atMs);
    const size_t length = std::min(next.bytes.size(), static_cast<size_t>(capacity));
    if (length > 0) std::memcpy(buffer, next.bytes.data(), length);
    source = next.source;
    sourcePort = next.sourcePort;
    return static_cast<int32_t>(length);
  }
  void sendMulticastOnLoopback() override { onLoopback_ = true; }
  bool isOnLinkSource(const Ipv4Address& source) override { return !offLink_.contains(source); }
  void close() override { ++closes; }
  int64_t nowMillis() override { return nowMs_; }

  int64_t elapsedMs() const { return nowMs_ - kStartMs; }

  std::vector<Sent> sent;
  std::vector<int32_t> waits;
  int closes = 0;

 private:
  std::deque<Arrival> arrivals_;
  std::set<Ipv4Address> offLink_;
  std::function<void()> onScriptEnd_;
  int64_t nowMs_ = kStartMs;
  bool failSends_ = false;
  bool onLoopback_ = false;
};

}  // namespace ot::testing
