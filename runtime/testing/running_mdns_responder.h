// Test fixture: an mDNS responder on its own thread, started as the daemon
// starts it, and counted as running once its announcement was heard (so its
// socket listens before a test browses); stopped and joined when the object
// goes. Use it inside a private network (private_network.h). One thread
// makes and ends it; the responder's thread only reads its fixed fields.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base/clock.h"
#include "runtime/base/thread.h"
#include "runtime/mdns/mdns_packet.h"
#include "runtime/mdns/mdns_responder.h"
#include "runtime/mdns/mdns_socket.h"

namespace ot::testing {

class RunningMdnsResponder {
 public:
  RunningMdnsResponder(uint16_t port, std::string pool, std::string version = "1.0.4")
      : responder_(std::make_shared<MdnsResponder>(port, std::move(pool), std::move(version))) {
    const std::unique_ptr<MdnsSocket> watcher = openMdnsSocket(true);
    thread_ = startThread([](const std::shared_ptr<MdnsResponder>& r) { runMdnsResponder(*r); },
                          responder_);
    if (!watcher || !thread_) return;
    std::vector<uint8_t> buffer(kMdnsDatagramMax);
    for (const int64_t end = nowMs() + 3000; !announced_ && nowMs() < end;) {
      Ipv4Address source{};
      uint16_t sourcePort = 0;
      const int32_t length =
          watcher->receiveDatagram(buffer.data(), kMdnsDatagramMax, source, sourcePort, 100);
      if (length < 1) continue;
      const auto service = parseServiceAnswer(
          std::span(buffer.data(), static_cast<size_t>(length)), source, responder_->version);
      announced_ = service && service->port == port;
    }
  }
  ~RunningMdnsResponder() {
    responder_->stop = true;
    if (thread_) threadJoin(*thread_);
  }
  RunningMdnsResponder(const RunningMdnsResponder&) = delete;
  RunningMdnsResponder& operator=(const RunningMdnsResponder&) = delete;

  bool announced() const { return announced_; }

 private:
  static int64_t nowMs() { return monotonicMicros() / 1000; }

  std::shared_ptr<MdnsResponder> responder_;
  std::optional<Thread> thread_;
  bool announced_ = false;
};

}  // namespace ot::testing
