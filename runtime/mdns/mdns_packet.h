// The two multicast DNS packets of the system, the checks that recognise
// them, and MdnsService, the result of a successful browse. Pure functions
// of their arguments with no shared state: callable from any thread.
//
// All integers are big-endian. Header (12 bytes): ID, flags (QR = 0x8000),
// QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT, 2 bytes each. Names are labels (a
// length byte and its bytes, then 0), never compressed when we write them.
//
// Query, 33 bytes: header (0, 0, 1, 0, 0, 0), QNAME "_otd._tcp.local",
//   QTYPE PTR, QCLASS 0x8001 (unicast response wanted).
// Answer, 150 + p + v bytes for label "otd", pool p bytes, version v bytes:
//   header (0, 0x8400, 0, 3, 0, 0), then three records, each NAME, TYPE,
//   CLASS, TTL 120, RDLENGTH, RDATA:
//   PTR  "_otd._tcp.local"     IN      -> "otd._otd._tcp.local"
//   SRV  "otd._otd._tcp.local" 0x8001  -> priority 0, weight 0, port,
//                                         "otd.local" (port at offset 95)
//   TXT  "otd._otd._tcp.local" 0x8001  -> [5+p] "pool=" pool, [4+v] "ver=" v
// No address record: the browse takes the address from the UDP source.
//
// One-shot answer (to a query from a port other than 5353, RFC 6762 6.7):
//   header (the query's ID, 0x8400 plus the query's RD bit, 1, 3, 0, 0),
//   the query's service question, then the three records with CLASS IN
//   (no cache flush) and TTL 10.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

inline constexpr std::string_view kMdnsServiceType = "_otd._tcp.local";
inline constexpr std::string_view kMdnsTargetHost = "otd.local";
inline constexpr std::string_view kMdnsInstanceLabel = "otd";
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeSrv = 33;
inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsTypeAny = 255;
inline constexpr uint16_t kDnsClassIn = 1;
// IN with the top bit: unicast response (questions), cache flush (records).
inline constexpr uint16_t kDnsClassInFlagged = 0x8001;
inline constexpr uint32_t kMdnsTtlSeconds = 120;
inline constexpr size_t kDnsHeaderSize = 12;
inline constexpr uint16_t kDnsFlagResponse = 0x8000;
inline constexpr uint16_t kDnsFlagsAnswer = 0x8400;  // response, authoritative
inline constexpr uint16_t kDnsFlagRecursionDesired = 0x0100;
// A conventional resolver caches what a one-shot answer says; RFC 6762
// 6.7 keeps that short.
inline constexpr uint32_t kMdnsOneShotTtlSeconds = 10;
// A character string holds 255 bytes, less "pool=" or "ver=".
inline constexpr size_t kMdnsPoolMax = 250;
inline constexpr size_t kMdnsVersionMax = 251;
inline constexpr size_t kDnsLabelMax = 63;
// Compression pointers followed within one name, at most.
inline constexpr int kDnsNameJumpsMax = 17;

using Ipv4Address = std::array<uint8_t, 4>;

// One daemon found on the network.
struct MdnsService {
  std::string host;   // the answer's IPv4 source address, dotted quad
  uint16_t port = 0;  // the daemon's TCP port from the SRV record, never 0
  std::string pool;   // from "pool="; "" when there is none
  std::string describe() const;  // "<MdnsService>(port)"
};

void appendU32BigEndian(std::vector<uint8_t>& buffer, uint32_t value);

// Appends the name as labels: each part between dots as a length byte and
// its bytes, then a zero byte. Callers pass only names whose parts are 1 to
// 63 bytes (the fixed names and the instance name).
void appendDnsName(std::vector<uint8_t>& buffer, std::string_view name);

// The name at offset, its labels joined by "."; follows compression pointers
// (at most kDnsNameJumpsMax) and never reads outside the packet. On success
// the offset moves past the name as written there (2 bytes past the first
// pointer when there is one). None when the name is malformed or cut short.
std::optional<std::string> readDnsName(std::span<const uint8_t> packet, uint32_t& offset);

// Same length and the same bytes after folding A-Z to lower case only.
bool equalsIgnoringCase(std::string_view text, std::string_view name);

std::vector<uint8_t> buildServiceQuery();

// A query (QR clear) with a question for the service type of QTYPE PTR or ANY.
bool isServiceQuery(std::span<const uint8_t> packet);

// The answer, or none when a field cannot be written without breaking the
// packet: a label that is empty or longer than 63 bytes, a pool name over
// kMdnsPoolMax or a version over kMdnsVersionMax bytes. Nothing is cut short,
// since a cut pool name could match another pool.
std::optional<std::vector<uint8_t>> buildServiceAnswer(std::string_view instanceLabel,
                                                       uint16_t port, std::string_view pool,
                                                       std::string_view version);

// The answer for a one-shot querier (a query from a port other than 5353,
// such as a conventional resolver's): the query's ID (and RD bit) and its
// service question, then the records of answer (a buildServiceAnswer
// packet) without the cache-flush bit and with TTL kMdnsOneShotTtlSeconds.
// None when query is not a service query or answer's records do not read.
std::optional<std::vector<uint8_t>> buildOneShotAnswer(std::span<const uint8_t> query,
                                                       std::span<const uint8_t> answer);

// The daemon a response describes: it needs a PTR record for the service
// type, an SRV port other than 0 and a "ver=" string equal to version (the
// last one seen decides, as for "pool="). None otherwise.
std::optional<MdnsService> parseServiceAnswer(std::span<const uint8_t> packet,
                                              const Ipv4Address& source,
                                              std::string_view version);

// "127.0.0.1": four unsigned decimals without leading zeros.
std::string ipv4Text(const Ipv4Address& address);

}  // namespace ot
