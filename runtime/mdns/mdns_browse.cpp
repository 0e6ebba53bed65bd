/*
 * Collects the daemons of one pool. browseDaemons sends the service query once on the network and
 * once on the loopback, then receives on the same channel until a deadline that starts at start +
 * maxMs and can only move earlier after an answer of the pool. Each datagram is read by
 * parseServiceAnswer against the version. It is kept if its pool matches and its host and port are
 * new, and at the end shadowed loopback entries are pruned. discoverDaemons only adds opening the
 * socket.
 */
#include "runtime/mdns/mdns_browse.h"

#include <algorithm>
#include <optional>

#include "runtime/mdns/mdns_report.h"

namespace ot {
namespace {

// Entries count as the same daemon by host and port alone, so a second answer from one daemon, for
// instance to both sends, adds nothing.
bool holds(const std::vector<MdnsService>& services, const MdnsService& service) {
  return std::any_of(services.begin(), services.end(), [&](const MdnsService& other) {
    return other.host == service.host && other.port == service.port;
  });
}

// A daemon on this machine answers a loopback query from 127.0.0.1 and a
// network query from its network address; the network address is the one
// other hosts can use, so the loopback entry goes. This also drops this
// machine's daemon when it answered only on the loopback and a daemon of
// another host uses the same port.
void dropShadowedLoopback(std::vector<MdnsService>& services) {
  // A copy, so the lookup still sees every entry while erase_if removes from services.
  const std::vector<MdnsService> all = services;
  std::erase_if(services, [&](const MdnsService& service) {
    return service.host == "127.0.0.1" &&
           std::any_of(all.begin(), all.end(), [&](const MdnsService& other) {
             return other.port == service.port && other.host != service.host;
           });
  });
}

}  // namespace

std::vector<MdnsService> discoverDaemons(std::string_view pool, std::string_view version,
                                         int32_t minMs, int32_t settleMs, int32_t maxMs) {
  const std::unique_ptr<MdnsSocket> socket = openMdnsSocket(false);
  if (!socket) return {};
  return browseDaemons(*socket, pool, version, minMs, settleMs, maxMs);
}

std::vector<MdnsService> browseDaemons(MdnsChannel& channel, std::string_view pool,
                                       std::string_view version, int32_t minMs,
                                       int32_t settleMs, int32_t maxMs) {
  std::vector<MdnsService> found;
  const std::vector<uint8_t> query = buildServiceQuery();
  // A failed send is only reported; the browse goes on, so the loopback query can still find a
  // local daemon.
  if (!channel.sendDatagram(query, kMdnsGroup, kMdnsPort)) {
    logMdnsReport(
        "par: mdns: the query could not be sent on the local network (on macOS: is Local "
        "Network access allowed?)");
  }
  channel.sendMulticastOnLoopback();
  if (!channel.sendDatagram(query, kMdnsGroup, kMdnsPort)) {
    logMdnsReport("par: mdns: the query could not be sent on the loopback");
  }

  const int64_t start = channel.nowMillis();
  std::optional<int64_t> lastAnswer;
  std::vector<uint8_t> buffer(kMdnsDatagramMax);
  for (;;) {
    int64_t deadline = start + maxMs;
    if (lastAnswer) {
      // Example: start 0, minMs 500, settleMs 200, maxMs 3000. An answer at 100 gives min(3000,
      // max(300, 500)) = 500, and a further one at 450 moves it to 650.
      deadline = std::min(deadline, std::max(*lastAnswer + settleMs, start + int64_t{minMs}));
    }
    const int64_t remaining = deadline - channel.nowMillis();
    if (remaining < 1) break;
    Ipv4Address source{};
    uint16_t sourcePort = 0;
    const int32_t length = channel.receiveDatagram(buffer.data(), kMdnsDatagramMax, source,
                                                   sourcePort, static_cast<int32_t>(remaining));
    // A timeout or failed receive yields no datagram; the loop goes back and recomputes the
    // deadline, which ends it once time is up.
    if (length < 1) continue;
    std::optional<MdnsService> service =
        parseServiceAnswer(std::span(buffer.data(), static_cast<size_t>(length)), source, version);
    const int64_t now = channel.nowMillis();
    logMdnsReport("par: mdns: %d bytes from %s:%u after %lld ms, %s", length,
                  ipv4Text(source).c_str(), unsigned{sourcePort},
                  static_cast<long long>(now - start),
                  service ? "a daemon" : "not a daemon's answer");
    // Answers of another pool are logged but neither kept nor allowed to extend the listening
    // time.
    if (service && service->pool == pool) {
      lastAnswer = now;
      if (!holds(found, *service)) found.push_back(std::move(*service));
    }
  }
  channel.close();
  logMdnsReport("par: mdns: listened %lld ms",
                static_cast<long long>(channel.nowMillis() - start));
  dropShadowedLoopback(found);
  return found;
}

}  // namespace ot
