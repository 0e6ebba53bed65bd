#include "runtime/mdns/mdns_responder.h"

#include <cstdio>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/mdns/mdns_report.h"

namespace ot {

std::string MdnsResponder::describe() const {
  char text[40];
  snprintf(text, sizeof text, "<MdnsResponder>(%u, %d)", unsigned{port}, stop.load() ? 1 : 0);
  return text;
}

void runMdnsResponder(MdnsResponder& responder) {
  const std::optional<std::vector<uint8_t>> answer =
      buildServiceAnswer(kMdnsInstanceLabel, responder.port, responder.pool, responder.version);
  if (!answer) {
    // Never cut the name short: a cut pool name could match another pool.
    char line[160];
    snprintf(line, sizeof line,
             "otd: mdns: the pool name or version is too long to advertise (at most %zu and "
             "%zu bytes), not advertising",
             kMdnsPoolMax, kMdnsVersionMax);
    logInfo(line);
    return;
  }
  const std::unique_ptr<MdnsSocket> socket = openMdnsSocket(true);
  if (!socket) {
    logInfo("otd: mdns: cannot open port 5353, not advertising");
    return;
  }
  serveMdnsQueries(*socket, responder, *answer);
}

void serveMdnsQueries(MdnsChannel& channel, const MdnsResponder& responder,
                      std::span<const uint8_t> answer) {
  if (!channel.sendDatagram(answer, kMdnsGroup, kMdnsPort)) {
    logInfo(
        "otd: mdns: cannot send on the local network (on macOS: is Local Network access "
        "allowed?); found on this machine only");
  }
  std::vector<uint8_t> buffer(kMdnsDatagramMax);
  while (!responder.stop.load()) {
    Ipv4Address source{};
    uint16_t sourcePort = 0;
    const int32_t length = channel.receiveDatagram(buffer.data(), kMdnsDatagramMax, source,
                                                   sourcePort, kMdnsResponderWaitMs);
    if (length < 1) continue;
    const std::span<const uint8_t> query(buffer.data(), static_cast<size_t>(length));
    if (!isServiceQuery(query)) continue;
    // A unicast answer is several times the query; off-link senders could be
    // forged addresses that we would be flooding.
    if (!channel.isOnLinkSource(source)) {
      logMdnsReport("otd: mdns: query from %s:%u, not on a local subnet, dropped",
                    ipv4Text(source).c_str(), unsigned{sourcePort});
      continue;
    }
    logMdnsReport("otd: mdns: query from %s:%u, answered", ipv4Text(source).c_str(),
                  unsigned{sourcePort});
    // A querier on port 5353 is a multicast DNS one and gets the answer as
    // announced; any other port is a one-shot querier (a conventional
    // resolver), which takes only a conventional unicast answer.
    if (sourcePort == kMdnsPort) {
      (void)channel.sendDatagram(answer, source, sourcePort);  // a lost reply is not retried
    } else if (const auto oneShot = buildOneShotAnswer(query, answer)) {
      (void)channel.sendDatagram(*oneShot, source, sourcePort);
    }
  }
  channel.close();
}

}  // namespace ot
