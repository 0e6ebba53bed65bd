// Drives the multicast DNS parsers with arbitrary datagrams. Nothing may be
// read outside the datagram (the sanitizers watch), a name read must leave
// its offset inside it, a service query gets a one-shot answer that echoes
// its ID and reads back as the daemon, and whatever is read as a daemon's
// answer must come from the datagram's own bytes and survive being written
// again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "runtime/mdns/mdns_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the datagram's size, so a read past it is caught.
  const std::vector<uint8_t> datagram(data, data + size);
  const std::span<const uint8_t> packet(datagram);
  const ot::Ipv4Address source{10, 1, 2, 3};

  if (ot::isServiceQuery(packet) && (packet[2] & 0x80) != 0) std::abort();

  if (size > 0) {
    uint32_t offset = packet[size - 1] % size;
    if (ot::readDnsName(packet, offset) && offset > size) std::abort();
  }

  static const std::vector<uint8_t> kAnswer =
      ot::buildServiceAnswer("otd", 7227, "t1", "1.0.4").value();
  const auto oneShot = ot::buildOneShotAnswer(packet, kAnswer);
  if (oneShot.has_value() != ot::isServiceQuery(packet)) std::abort();
  if (oneShot) {
    const std::vector<uint8_t>& reply = *oneShot;
    if (reply[0] != packet[0] || reply[1] != packet[1] || reply[4] != 0 || reply[5] != 1) {
      std::abort();  // the query's ID and one question
    }
    const auto answered = ot::parseServiceAnswer(reply, source, "1.0.4");
    if (!answered || answered->port != 7227 || answered->pool != "t1") std::abort();
  }

  const auto service = ot::parseServiceAnswer(packet, source, "1.0.4");
  if (!service) return 0;
  const std::string bytes(datagram.begin(), datagram.end());
  if (service->port == 0 || service->host != "10.1.2.3") std::abort();
  if (!service->pool.empty() && bytes.find("pool=" + service->pool) == std::string::npos) {
    std::abort();
  }
  const auto again = ot::buildServiceAnswer("otd", service->port, service->pool, "1.0.4");
  if (!again) std::abort();  // a pool read from one string always fits one
  const auto reread = ot::parseServiceAnswer(*again, source, "1.0.4");
  if (!reread || reread->port != service->port || reread->pool != service->pool) std::abort();
  return 0;
}
