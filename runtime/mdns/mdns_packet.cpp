/*
 * Builds and reads the service's multicast DNS packets: the PTR query, the daemon's answer of PTR,
 * SRV and TXT records, and a unicast one-shot reply that merges a query's ID and question with
 * such an answer. Readers take a span and check positions against its size before reading.
 * readDnsName is the name walker they share; it follows compression pointers and moves the
 * caller's offset past the name. serviceQuestion is the one test behind both isServiceQuery and
 * buildOneShotAnswer, and parseServiceAnswer reads back the port and pool that buildServiceAnswer
 * writes.
 */
#include "runtime/mdns/mdns_packet.h"

#include <cstdio>

namespace ot {
namespace {

void appendU16BigEndian(std::vector<uint8_t>& buffer, uint16_t value) {
  buffer.push_back(static_cast<uint8_t>(value >> 8));
  buffer.push_back(static_cast<uint8_t>(value));
}

// The caller has checked that both bytes lie inside the packet.
uint16_t readU16BigEndian(std::span<const uint8_t> packet, size_t position) {
  // Example: bytes 0x1B 0x0C give 0x1B0C = 6924.
  return static_cast<uint16_t>(packet[position] << 8 | packet[position + 1]);
}

void writeU16BigEndian(std::vector<uint8_t>& buffer, size_t position, uint16_t value) {
  buffer[position] = static_cast<uint8_t>(value >> 8);
  buffer[position + 1] = static_cast<uint8_t>(value);
}

bool isResponse(std::span<const uint8_t> packet) {
  return (readU16BigEndian(packet, 2) & kDnsFlagResponse) != 0;
}

// Every part between dots is 1 to 63 bytes, so that appendDnsName writes
// each as one label and the name ends only at its zero byte.
bool isWritableDnsName(std::string_view name) {
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const size_t end = dot == std::string_view::npos ? name.size() : dot;
    // An empty part (empty name, leading, doubled or trailing dot) is refused, as is one longer
    // than kDnsLabelMax.
    if (end == start || end - start > kDnsLabelMax) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// One record: NAME, TYPE, CLASS, TTL 120, RDLENGTH and the RDATA that
// fill() appends.
template <typename Fill>
void appendRecord(std::vector<uint8_t>& packet, std::string_view name, uint16_t type,
                  uint16_t recordClass, Fill fill) {
  appendDnsName(packet, name);
  appendU16BigEndian(packet, type);
  appendU16BigEndian(packet, recordClass);
  appendU32BigEndian(packet, kMdnsTtlSeconds);
  // RDLENGTH is written as 0 first and patched once fill() has appended the RDATA, so the RDATA
  // length need not be known in advance.
  const size_t lengthAt = packet.size();
  appendU16BigEndian(packet, 0);
  fill();
  writeU16BigEndian(packet, lengthAt, static_cast<uint16_t>(packet.size() - lengthAt - 2));
}

void appendCharacterString(std::vector<uint8_t>& packet, std::string_view prefix,
                           std::string_view value) {
  // The single length byte covers prefix and value together; buildServiceAnswer limits pool and
  // version by kMdnsPoolMax and kMdnsVersionMax before this runs.
  packet.push_back(static_cast<uint8_t>(prefix.size() + value.size()));
  packet.insert(packet.end(), prefix.begin(), prefix.end());
  packet.insert(packet.end(), value.begin(), value.end());
}

void appendHeader(std::vector<uint8_t>& packet, uint16_t flags, uint16_t questions,
                  uint16_t answers) {
  appendU16BigEndian(packet, 0);  // ID
  appendU16BigEndian(packet, flags);
  appendU16BigEndian(packet, questions);
  appendU16BigEndian(packet, answers);
  appendU16BigEndian(packet, 0);  // NSCOUNT
  appendU16BigEndian(packet, 0);  // ARCOUNT
}

struct Question {
  std::string name;  // as the query spells it
  uint16_t type;
  uint16_t questionClass;
};

// The first question of a query (QR clear) for the service type with QTYPE
// PTR or ANY.
std::optional<Question> serviceQuestion(std::span<const uint8_t> packet) {
  if (packet.size() < kDnsHeaderSize || isResponse(packet)) return std::nullopt;
  const uint16_t questions = readU16BigEndian(packet, 4);
  uint32_t offset = kDnsHeaderSize;
  // Questions are walked in order and the first match wins. One whose name or fixed fields run
  // past the packet ends the search with nothing, even if a later question would have matched.
  for (uint16_t i = 0; i < questions; ++i) {
    std::optional<std::string> name = readDnsName(packet, offset);
    if (!name || packet.size() - offset < 4) return std::nullopt;
    const uint16_t type = readU16BigEndian(packet, offset);
    const uint16_t questionClass = readU16BigEndian(packet, offset + 2);
    offset += 4;
    if (equalsIgnoringCase(*name, kMdnsServiceType) &&
        (type == kDnsTypePtr || type == kDnsTypeAny)) {
      return Question{std::move(*name), type, questionClass};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string MdnsService::describe() const {
  char text[32];
  snprintf(text, sizeof text, "<MdnsService>(%u)", unsigned{port});
  return text;
}

void appendU32BigEndian(std::vector<uint8_t>& buffer, uint32_t value) {
  appendU16BigEndian(buffer, static_cast<uint16_t>(value >> 16));
  appendU16BigEndian(buffer, static_cast<uint16_t>(value));
}

void appendDnsName(std::vector<uint8_t>& buffer, std::string_view name) {
  size_t start = 0;
  // Each dot-separated part becomes a length byte followed by its bytes. A trailing dot ends the
  // loop without an empty label, and an empty name gives only the terminating zero. Label length
  // is not checked here; isWritableDnsName does that for buildServiceAnswer.
  while (start < name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    buffer.push_back(static_cast<uint8_t>(end - start));
    buffer.insert(buffer.end(), name.begin() + start, name.begin() + end);
    start = end + 1;
  }
  buffer.push_back(0);
}

std::optional<std::string> readDnsName(std::span<const uint8_t> packet, uint32_t& offset) {
  std::string text;
  size_t position = offset;
  int jumps = 0;
  while (position < packet.size()) {
    const uint8_t c = packet[position];
    if (c == 0) {
      // offset moves only for the first stretch of the name: past its zero byte when no pointer
      // was followed, otherwise it already stands after the first pointer.
      if (jumps == 0) offset = static_cast<uint32_t>(position + 1);
      return text;
    }
    if (c >= 0xC0) {
      if (position + 1 >= packet.size() || jumps == kDnsNameJumpsMax) return std::nullopt;
      if (jumps == 0) offset = static_cast<uint32_t>(position + 2);
      // The low 14 bits of the two bytes are an offset from the packet's start. For example, 0xC0
      // 0x0C jumps to 12, just after the header. jumps bounded by kDnsNameJumpsMax ends pointer
      // loops with nullopt.
      position = size_t{c & 0x3Fu} << 8 | packet[position + 1];
      ++jumps;
      continue;
    }
    // A label that would run past the packet fails the whole name.
    if (position + c + 1 > packet.size()) return std::nullopt;
    if (!text.empty()) text.push_back('.');
    text.append(reinterpret_cast<const char*>(packet.data() + position + 1), c);
    position += size_t{c} + 1;
  }
  return std::nullopt;
}

bool equalsIgnoringCase(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  // Folds ASCII A to Z only; every other byte must match exactly.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < text.size(); ++i) {
    if (fold(text[i]) != fold(name[i])) return false;
  }
  return true;
}

std::vector<uint8_t> buildServiceQuery() {
  std::vector<uint8_t> packet;
  appendHeader(packet, 0, 1, 0);
  appendDnsName(packet, kMdnsServiceType);
  appendU16BigEndian(packet, kDnsTypePtr);
  appendU16BigEndian(packet, kDnsClassInFlagged);
  return packet;
}

bool isServiceQuery(std::span<const uint8_t> packet) { return serviceQuestion(packet).has_value(); }

std::optional<std::vector<uint8_t>> buildServiceAnswer(std::string_view instanceLabel,
                                                       uint16_t port, std::string_view pool,
                                                       std::string_view version) {
  // Refused inputs give nullopt rather than a packet whose labels or TXT strings would not read
  // back.
  if (!isWritableDnsName(instanceLabel) || pool.size() > kMdnsPoolMax ||
      version.size() > kMdnsVersionMax) {
    return std::nullopt;
  }
  // The SRV and TXT owner name is the instance label put before the service type; the PTR record's
  // data names it.
  const std::string instance = std::string(instanceLabel) + "." + std::string(kMdnsServiceType);
  std::vector<uint8_t> packet;
  packet.reserve(150 + instance.size() + pool.size() + version.size());
  appendHeader(packet, kDnsFlagsAnswer, 0, 3);
  appendRecord(packet, kMdnsServiceType, kDnsTypePtr, kDnsClassIn,
               [&] { appendDnsName(packet, instance); });
  appendRecord(packet, instance, kDnsTypeSrv, kDnsClassInFlagged, [&] {
    appendU16BigEndian(packet, 0);  // priority
    appendU16BigEndian(packet, 0);  // weight
    appendU16BigEndian(packet, port);
    appendDnsName(packet, kMdnsTargetHost);
  });
  appendRecord(packet, instance, kDnsTypeTxt, kDnsClassInFlagged, [&] {
    appendCharacterString(packet, "pool=", pool);
    appendCharacterString(packet, "ver=", version);
  });
  return packet;
}

std::optional<std::vector<uint8_t>> buildOneShotAnswer(std::span<const uint8_t> query,
                                                       std::span<const uint8_t> answer) {
  const std::optional<Question> question = serviceQuestion(query);
  // The answer's QDCOUNT must be 0, so its records begin right at kDnsHeaderSize, where the copy
  // below starts.
  if (!question || answer.size() < kDnsHeaderSize || readU16BigEndian(answer, 4) != 0) {
    return std::nullopt;
  }
  // A conventional unicast answer: the query's ID, its RD bit copied, and
  // its question, written out whole (the query may have compressed it).
  std::vector<uint8_t> packet(query.begin(), query.begin() + 2);
  appendU16BigEndian(packet, static_cast<uint16_t>(
                                 kDnsFlagsAnswer |
                                 (readU16BigEndian(query, 2) & kDnsFlagRecursionDesired)));
  appendU16BigEndian(packet, 1);
  packet.insert(packet.end(), answer.begin() + 6, answer.begin() + kDnsHeaderSize);
  appendDnsName(packet, question->name);
  appendU16BigEndian(packet, question->type);
  appendU16BigEndian(packet, question->questionClass);

  // The records as the multicast answer has them, less the cache-flush bit
  // (a one-shot querier keeps no cache of ours to flush) and with the
  // shorter TTL.
  const uint32_t records = uint32_t{readU16BigEndian(answer, 6)} + readU16BigEndian(answer, 8) +
                           readU16BigEndian(answer, 10);
  // offset now points at the first copied record, so each name is read and patched in the reply
  // itself.
  uint32_t offset = static_cast<uint32_t>(packet.size());
  packet.insert(packet.end(), answer.begin() + kDnsHeaderSize, answer.end());
  for (uint32_t i = 0; i < records; ++i) {
    // After the name come TYPE, CLASS, TTL and RDLENGTH, 10 bytes in all. A name or fixed part
    // that runs past the end rejects the whole reply.
    if (!readDnsName(packet, offset) || packet.size() - offset < 10) return std::nullopt;
    writeU16BigEndian(packet, offset + 2,
                      static_cast<uint16_t>(readU16BigEndian(packet, offset + 2) & 0x7FFF));
    writeU16BigEndian(packet, offset + 4, 0);
    // TTL is 32 bits at offset + 4; its high half is zeroed and its low half takes
    // kMdnsOneShotTtlSeconds.
    writeU16BigEndian(packet, offset + 6, static_cast<uint16_t>(kMdnsOneShotTtlSeconds));
    const size_t rdataEnd = size_t{offset} + 10 + readU16BigEndian(packet, offset + 8);
    if (rdataEnd > packet.size()) return std::nullopt;
    offset = static_cast<uint32_t>(rdataEnd);
  }
  // Bytes left after the last counted record also reject the reply, so the reply holds exactly the
  // records its header counts.
  if (offset != packet.size()) return std::nullopt;
  return packet;
}

std::optional<MdnsService> parseServiceAnswer(std::span<const uint8_t> packet,
                                              const Ipv4Address& source,
                                              std::string_view version) {
  if (packet.size() < kDnsHeaderSize || !isResponse(packet)) return std::nullopt;
  const uint16_t questions = readU16BigEndian(packet, 4);
  const uint32_t records = uint32_t{readU16BigEndian(packet, 6)} +
                           readU16BigEndian(packet, 8) + readU16BigEndian(packet, 10);
  uint32_t offset = kDnsHeaderSize;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!readDnsName(packet, offset)) return std::nullopt;
    offset += 4;  // QTYPE and QCLASS; a read past the end fails the next name
  }

  bool hasPointer = false;
  bool versionMatches = false;
  uint16_t port = 0;
  std::string_view pool;
  // Records are read until the header's count or the packet's end. A malformed record stops the
  // walk, but what was gathered before it still counts.
  for (uint32_t i = 0; i < records && offset < packet.size(); ++i) {
    const std::optional<std::string> name = readDnsName(packet, offset);
    if (!name || packet.size() - offset < 10) break;
    const uint16_t type = readU16BigEndian(packet, offset);
    // rdata and rdataEnd bound the record's data, and every SRV or TXT field read below stays
    // inside them.
    const size_t rdata = size_t{offset} + 10;
    const size_t rdataEnd = rdata + readU16BigEndian(packet, offset + 8);
    if (rdataEnd > packet.size()) break;
    // The PTR counts by its owner name alone; its target is not compared with the SRV or TXT
    // owner.
    if (type == kDnsTypePtr && equalsIgnoringCase(*name, kMdnsServiceType)) {
      hasPointer = true;
    } else if (type == kDnsTypeSrv && rdataEnd - rdata >= 6) {
      port = readU16BigEndian(packet, rdata + 4);
    } else if (type == kDnsTypeTxt) {
      size_t at = rdata;
      // Each TXT string is a length byte and that many bytes; a string that would cross rdataEnd
      // ends the scan.
      while (at < rdataEnd && at + 1 + packet[at] <= rdataEnd) {
        const std::string_view text(reinterpret_cast<const char*>(packet.data() + at + 1),
                                    packet[at]);
        if (text.starts_with("pool=")) {
          // A view into packet, copied into the result only at the end. A later pool= string
          // replaces an earlier one, and a later ver= overrides an earlier one the same way.
          pool = text.substr(5);
        } else if (text.starts_with("ver=")) {
          versionMatches = text.substr(4) == version;
        }
        at += size_t{packet[at]} + 1;
      }
    }
    offset = static_cast<uint32_t>(rdataEnd);
  }
  // All three must be seen: the PTR, an SRV with a non-zero port, and a ver= equal to version. A
  // missing pool= leaves the pool empty.
  if (!hasPointer || port == 0 || !versionMatches) return std::nullopt;
  // The host is the datagram's source address, not the SRV target.
  return MdnsService{ipv4Text(source), port, std::string(pool)};
}

std::string ipv4Text(const Ipv4Address& address) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{address[0]}, unsigned{address[1]},
           unsigned{address[2]}, unsigned{address[3]});
  return text;
}

}  // namespace ot
