/*
 * Tests the mDNS packet code, covering the byte-exact service query and answer, one-shot replies
 * to ordinary resolvers, the length limits on answer fields, name reading with compression
 * pointers, recognition of service queries, and parsing of service answers. `PacketWriter`
 * hand-assembles packets field by field, big-endian, so tests can craft compressed names, extra
 * records or broken counts that the builders never emit. Table-driven suites take their inputs
 * from functions that patch, cut or extend the built answer at known offsets. A randomised test
 * mutates the golden packets and checks that both parsers stay inside the datagram and give
 * consistent results.
 */
#include "runtime/mdns/mdns_packet.h"

#include <random>

#include <gtest/gtest.h>

#include "runtime/testing/case_name.h"
#include "runtime/mdns/tests/mdns_test_bytes.h"

namespace ot {
namespace {

using testing::fromHex;
using testing::toHex;

// The datagram's source address; the answer tables expect `host` to be this address as text, even
// for packets with no address record.
constexpr Ipv4Address kSource{192, 168, 7, 21};

// Hand-made packets: names with compression pointers, odd records.
struct PacketWriter {
  // Everything is written big-endian, the DNS wire order.
  std::vector<uint8_t> bytes;
  PacketWriter& u16(uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
    return *this;
  }
  // High half first, so `u32(120)` writes 00 00 00 78.
  PacketWriter& u32(uint32_t value) { return u16(value >> 16).u16(static_cast<uint16_t>(value)); }
  // The ID is zero and the header is 12 bytes, so the first name written after it starts at offset
  // 12.
  PacketWriter& header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0,
                       uint16_t ar = 0) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  PacketWriter& name(std::string_view text) {
    appendDnsName(bytes, text);
    return *this;
  }
  // A single label with its length byte and no terminating zero. The length is not checked, so a
  // compressed name can be built from labels followed by `pointer`.
  PacketWriter& label(std::string_view text) {
    bytes.push_back(static_cast<uint8_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  // Sets the top two bits that mark a compression pointer; the offset must fit in the remaining 14
  // bits.
  PacketWriter& pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
  PacketWriter& raw(std::initializer_list<uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return *this;
  }
  // TYPE, CLASS, TTL and an RDLENGTH for the rdata that follows.
  PacketWriter& recordHead(uint16_t type, uint16_t rdlength) {
    // Every hand-made record has class IN and a TTL of 120.
    return u16(type).u16(kDnsClassIn).u32(120).u16(rdlength);
  }
  size_t size() const { return bytes.size(); }
};

// Throws `std::bad_optional_access` if the builder refuses these arguments; the defaults are the
// ones the golden packet was built from.
std::vector<uint8_t> answer(std::string_view pool = "", uint16_t port = 7227,
                            std::string_view version = "1.0.4") {
  return buildServiceAnswer(kMdnsInstanceLabel, port, pool, version).value();
}

// --- building

TEST(MdnsPacketBuild, QueryIsTheGoldenPacket) {
  EXPECT_EQ(toHex(buildServiceQuery()), testing::kGoldenQueryHex);
}

TEST(MdnsPacketBuild, AnswerIsTheGoldenPacket) {
  const std::vector<uint8_t> packet = answer();
  EXPECT_EQ(toHex(packet), testing::kGoldenAnswerHex);
  // Offsets into the 155-byte answer: the PTR RDLENGTH sits right after a 17-byte name and 8 bytes
  // of type, class and TTL.
  ASSERT_EQ(packet.size(), 155u);
  EXPECT_EQ(packet[37] << 8 | packet[38], 21);    // PTR RDLENGTH
  EXPECT_EQ(packet[89] << 8 | packet[90], 17);    // SRV RDLENGTH
  EXPECT_EQ(packet[137] << 8 | packet[138], 16);  // TXT RDLENGTH
  // The SRV port, after priority and weight; 0x1C3B is 7227, the default port.
  EXPECT_EQ(packet[95], 0x1C);
  EXPECT_EQ(packet[96], 0x3B);
}

TEST(MdnsPacketBuild, PoolNameSitsInTheTxtRecord) {
  const std::vector<uint8_t> packet = answer("abc", 7228);
  ASSERT_EQ(packet.size(), 158u);
  // The TXT rdata holds two strings, each with a length byte: 1+5+3 for "pool=abc" and 1+9 for
  // "ver=1.0.4", giving 19. With an empty pool the "pool=" string is still written, which is why
  // the golden RDLENGTH is 16.
  EXPECT_EQ(packet[137] << 8 | packet[138], 11 + 3 + 5);
  EXPECT_EQ(packet[139], 5 + 3);
  EXPECT_EQ(std::string(packet.begin() + 140, packet.begin() + 148), "pool=abc");
  EXPECT_EQ(packet[148], 4 + 5);
  EXPECT_EQ(std::string(packet.begin() + 149, packet.end()), "ver=1.0.4");
  EXPECT_EQ(packet[95] << 8 | packet[96], 7228);
}

// A one-shot querier (RFC 6762 6.7) gets a conventional answer: its own ID,
// RD bit and question, the records without the cache-flush bit, TTL 10.
TEST(MdnsPacketBuild, OneShotAnswerEchoesIdAndQuestion) {
  const std::optional<std::vector<uint8_t>> reply =
      buildOneShotAnswer(fromHex(testing::kResolverQueryHex), answer());
  ASSERT_TRUE(reply);
  EXPECT_EQ(toHex(*reply), testing::kGoldenOneShotAnswerHex);
  // Parsing the one-shot reply with the same version proves the reply carries the same records.
  const std::optional<MdnsService> service = parseServiceAnswer(*reply, kSource, "1.0.4");
  ASSERT_TRUE(service) << "the browse reads it as it reads the multicast answer";
  EXPECT_EQ(service->port, 7227);
}

TEST(MdnsPacketBuild, OneShotAnswerWritesACompressedQuestionOutWhole) {
  // A first question for another name, then the service type through a
  // pointer into it ("_tcp.local" at offset 18), asking ANY with QU set.
  PacketWriter query;
  // `_http` takes bytes 12 to 17, so "_tcp.local" starts at offset 18, and the second question's
  // pointer reuses it.
  query.header(0, 2, 0).label("_http").name("_tcp.local").u16(kDnsTypePtr).u16(kDnsClassIn);
  query.label("_otd").pointer(18).u16(kDnsTypeAny).u16(kDnsClassInFlagged);
  // A non-zero ID, so the test can see it copied into the reply.
  query.bytes[0] = 0x12;
  query.bytes[1] = 0x34;
  const std::optional<std::vector<uint8_t>> reply = buildOneShotAnswer(query.bytes, answer());
  ASSERT_TRUE(reply);
  PacketWriter expected;
  // The reply's question names the service type in full, uncompressed, and keeps the asker's ANY
  // type and flagged class. The header carries one question and three answers.
  expected.header(kDnsFlagsAnswer, 1, 3).name(kMdnsServiceType).u16(kDnsTypeAny);
  expected.u16(kDnsClassInFlagged);
  expected.bytes[0] = 0x12;
  expected.bytes[1] = 0x34;
  ASSERT_GT(reply->size(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(reply->begin(), reply->begin() + expected.size()), expected.bytes)
      << "no RD bit to copy; one question";
}

// No reply is built when the packet is itself a response, when it asks for another service type,
// or when the answer template is shorter than a header or truncated.
TEST(MdnsPacketBuild, OneShotAnswerOnlyForAServiceQuery) {
  EXPECT_FALSE(buildOneShotAnswer(answer(), answer())) << "a response";
  PacketWriter other;
  other.header(0, 1, 0).name("_http._tcp.local").u16(kDnsTypePtr).u16(kDnsClassIn);
  EXPECT_FALSE(buildOneShotAnswer(other.bytes, answer())) << "another service type";
  EXPECT_FALSE(buildOneShotAnswer(buildServiceQuery(), std::vector<uint8_t>(11, 0)))
      << "an answer shorter than a header";
  std::vector<uint8_t> cut = answer();
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(buildOneShotAnswer(buildServiceQuery(), cut)) << "an answer cut short";
}

// One row of limits: the instance label, the pool and version lengths, and whether building should
// succeed.
struct AnswerLimitCase {
  const char* what;
  std::string label;
  size_t poolBytes;
  size_t versionBytes;
  bool built;
};

class MdnsAnswerLimits : public ::testing::TestWithParam<AnswerLimitCase> {};

// A length byte that wrapped would make a malformed packet; a cut name could
// match another pool. Neither is written.
TEST_P(MdnsAnswerLimits, RefusesWhatCannotBeWritten) {
  const AnswerLimitCase& c = GetParam();
  const std::string pool(c.poolBytes, 'p');
  const std::string version(c.versionBytes, 'v');
  const auto packet = buildServiceAnswer(c.label, 7227, pool, version);
  ASSERT_EQ(packet.has_value(), c.built);
  if (!c.built) return;
  // The golden answer is 155 bytes for label "otd" and version "1.0.4"; each extra label byte adds
  // 3, since the label appears three times, and pool and version bytes add one each.
  EXPECT_EQ(packet->size(), 150 + (c.label.size() - 3) * 3 + c.poolBytes + c.versionBytes);
  const auto service = parseServiceAnswer(*packet, kSource, version);
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->pool, pool);
}

// A TXT string's length byte tops out at 255, so the pool may have 250 bytes after "pool=" and the
// version 251 after "ver="; a DNS label may have 63.
INSTANTIATE_TEST_SUITE_P(
    Table, MdnsAnswerLimits,
    ::testing::Values(AnswerLimitCase{"longest pool", "otd", 250, 5, true},
                      AnswerLimitCase{"pool one too long", "otd", 251, 5, false},
                      AnswerLimitCase{"longest version", "otd", 0, 251, true},
                      AnswerLimitCase{"version one too long", "otd", 0, 252, false},
                      AnswerLimitCase{"longest label", std::string(63, 'x'), 0, 5, true},
                      AnswerLimitCase{"label too long", std::string(64, 'x'), 0, 5, false},
                      AnswerLimitCase{"empty label", "", 0, 5, false},
                      AnswerLimitCase{"empty part of a label", "a..b", 0, 5, false}),
                         testing::CaseName());

// --- reading names

// A name "a" at offset 12, then a chain of pointers, each to the one before.
// Returns the offset of the pointer that needs `jumps` jumps.
uint32_t pointerChain(PacketWriter& packet, int jumps) {
  packet.header(0, 0, 0).name("a");
  uint32_t target = 12;
  for (int i = 0; i < jumps; ++i) {
    const uint32_t here = static_cast<uint32_t>(packet.size());
    packet.pointer(static_cast<uint16_t>(target));
    target = here;
  }
  return target;
}

// Both sides of the limit are checked: exactly `kDnsNameJumpsMax` jumps succeed and one more
// fails.
TEST(MdnsReadName, FollowsSeventeenPointersAndNotEighteen) {
  for (int jumps : {1, 17, 18}) {
    PacketWriter packet;
    const uint32_t start = pointerChain(packet, jumps);
    uint32_t offset = start;
    const auto name = readDnsName(packet.bytes, offset);
    if (jumps <= kDnsNameJumpsMax) {
      ASSERT_TRUE(name.has_value()) << jumps;
      EXPECT_EQ(*name, "a");
      EXPECT_EQ(offset, start + 2) << "2 bytes past the first pointer, however far it led";
    } else {
      EXPECT_FALSE(name.has_value()) << jumps;
    }
  }
}

TEST(MdnsReadName, LabelsThenPointerJoinWithDots) {
  PacketWriter packet;
  // The full name is 17 bytes, so the labels start at offset 29.
  packet.header(0, 0, 0).name("_otd._tcp.local");
  const uint32_t start = static_cast<uint32_t>(packet.size());
  // The trailing 0xAA must not be consumed: the offset ends after the 4-byte label and the 2-byte
  // pointer.
  packet.label("otd").pointer(12).raw({0xAA});
  uint32_t offset = start;
  EXPECT_EQ(readDnsName(packet.bytes, offset), "otd._otd._tcp.local");
  EXPECT_EQ(offset, start + 4 + 2);
}

struct BadNameCase {
  const char* what;
  // Each entry is a malformed name; reading from offset 0 must fail.
  std::vector<uint8_t> bytes;  // the name starts at offset 0
};

class MdnsReadBadName : public ::testing::TestWithParam<BadNameCase> {};

TEST_P(MdnsReadBadName, Fails) {
  uint32_t offset = 0;
  EXPECT_FALSE(readDnsName(GetParam().bytes, offset).has_value()) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MdnsReadBadName,
    ::testing::Values(BadNameCase{"pointer to itself", {0xC0, 0x00}},
                      BadNameCase{"two pointers in a cycle", {0xC0, 0x02, 0xC0, 0x00}},
                      BadNameCase{"pointer cut after its first byte", {0x01, 'a', 0xC0}},
                      BadNameCase{"pointer past the packet", {0xC0, 0x40}},
                      BadNameCase{"label past the packet", {0x05, 'a', 'b'}},
                      BadNameCase{"label ends at the packet's end", {0x02, 'a', 'b'}},
                      BadNameCase{"no zero byte", {0x01, 'a', 0x01, 'b'}},
                      BadNameCase{"nothing at all", {}}),
                         testing::CaseName());

TEST(MdnsReadName, EmptyNameAndOffsetPastTheEnd) {
  const std::vector<uint8_t> root{0x00, 0x07};
  uint32_t offset = 0;
  // A lone zero byte is the root name, read as an empty string, and the offset moves one byte past
  // it.
  EXPECT_EQ(readDnsName(root, offset), "");
  EXPECT_EQ(offset, 1u);
  // An offset beyond the 2-byte buffer fails rather than reading.
  offset = 5;
  EXPECT_FALSE(readDnsName(root, offset).has_value());
}

// --- recognising queries

struct QueryCase {
  const char* what;
  std::vector<uint8_t> packet;
  bool isQuery;
};

// Used only to shorten a packet to `length` bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> packet, size_t length) {
  packet.resize(length);
  return packet;
}

// The class always has the top bit set, so every case here also exercises that flagged class.
// `count` sets QDCOUNT without writing more questions.
std::vector<uint8_t> question(std::string_view name, uint16_t type, uint16_t flags = 0,
                              uint16_t count = 1) {
  PacketWriter packet;
  packet.header(flags, count, 0).name(name).u16(type).u16(kDnsClassInFlagged);
  return packet.bytes;
}

std::vector<QueryCase> queryCases() {
  // Letter case and QTYPE ANY still match, but the QR bit, other types, other or longer names, and
  // short packets do not. The service query is 33 bytes, so cutting it to 32 breaks off QCLASS. A
  // QDCOUNT of 2 with a single question fails, so every counted question must be readable.
  std::vector<QueryCase> cases{
      {"the query", buildServiceQuery(), true},
      {"any letter case", question("_OTD._Tcp.LocaL", kDnsTypePtr), true},
      {"QTYPE ANY", question(kMdnsServiceType, kDnsTypeAny), true},
      {"QR set", question(kMdnsServiceType, kDnsTypePtr, kDnsFlagResponse), false},
      {"QTYPE TXT", question(kMdnsServiceType, kDnsTypeTxt), false},
      {"another service type", question("_http._tcp.local", kDnsTypePtr), false},
      {"a longer name", question("x._otd._tcp.local", kDnsTypePtr), false},
      {"the answer", answer(), false},
      {"11 bytes", cut(buildServiceQuery(), 11), false},
      {"cut inside QCLASS", cut(buildServiceQuery(), 32), false},
      {"no questions", question(kMdnsServiceType, kDnsTypePtr, 0, 0), false},
      {"second question missing", question("_http._tcp.local", kDnsTypePtr, 0, 2), false},
  };
  // The matching question may be the second one, reached through a pointer, with plain class 1.
  PacketWriter two;
  two.header(0, 2, 0).name("_http._tcp.local").u16(kDnsTypePtr).u16(1);
  two.label("_otd").pointer(12 + 6).u16(kDnsTypePtr).u16(1);  // "_tcp.local" of the first
  cases.push_back({"second question, compressed", two.bytes, true});
  return cases;
}

class MdnsQueryRecognition : public ::testing::TestWithParam<QueryCase> {};

TEST_P(MdnsQueryRecognition, Table) {
  EXPECT_EQ(isServiceQuery(GetParam().packet), GetParam().isQuery) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Table, MdnsQueryRecognition, ::testing::ValuesIn(queryCases()),
                         testing::CaseName());

// --- reading answers

struct AnswerCase {
  const char* what;
  std::vector<uint8_t> packet;
  // When this has no value, the packet must be rejected.
  std::optional<uint16_t> port;  // none: not a daemon's answer
  std::string pool;
};

// Overwrites bytes in a copy of the packet, starting at `at`.
std::vector<uint8_t> patched(std::vector<uint8_t> packet, size_t at,
                             std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), packet.begin() + static_cast<ptrdiff_t>(at));
  return packet;
}

// An answer as other mDNS software writes one: names compressed, a question
// echoed, an address record among the additional ones.
std::vector<uint8_t> compressedAnswer() {
  PacketWriter p;
  // One question, one answer and three additional records, so SRV, TXT and A records are found
  // outside the answer section.
  p.header(kDnsFlagsAnswer, 1, 1, 0, 3);
  p.name("_otd._tcp.local").u16(kDnsTypePtr).u16(1);  // question at 12
  p.pointer(12).recordHead(kDnsTypePtr, 6);
  const uint16_t instance = static_cast<uint16_t>(p.size());
  // The instance name is "otd" plus a pointer to the question's service type, so the PTR rdata is
  // 4+2 bytes.
  p.label("otd").pointer(12);
  // SRV rdata is priority, weight and port (6 bytes) plus the 11-byte target "otd.local".
  p.pointer(instance).recordHead(kDnsTypeSrv, 6 + 11);
  p.u16(0).u16(0).u16(7300);
  const uint16_t target = static_cast<uint16_t>(p.size());
  p.name("otd.local");
  // Two TXT strings of 1+9 bytes each.
  p.pointer(instance).recordHead(kDnsTypeTxt, 10 + 10);
  p.label("pool=lab1").label("ver=1.0.4");
  p.pointer(target).recordHead(1, 4).raw({192, 168, 7, 21});  // A record
  return p.bytes;
}

// The system's answer with one more TXT record after it.
// A shortened RDLENGTH leaves the last string running past its record.
std::vector<uint8_t> withSecondTxt(std::string_view first, std::string_view second,
                                   size_t shortenBy = 0) {
  PacketWriter p;
  p.bytes = answer();
  // Raises ANCOUNT's low byte from 3 to 4 to count the extra record.
  p.bytes[7] = 4;  // ANCOUNT
  // Offset 60 is where the SRV record's owner name, the instance name, starts in the 155-byte
  // answer. RDLENGTH counts both strings and their length bytes, minus `shortenBy`.
  p.pointer(60).recordHead(kDnsTypeTxt,
                           static_cast<uint16_t>(2 + first.size() + second.size() - shortenBy));
  p.label(first).label(second);
  return p.bytes;
}

std::vector<AnswerCase> answerCases() {
  const std::vector<uint8_t> own = answer("t1");  // 157 bytes, TXT strings at 139 and 147
  // Offset 29 is the first record's TYPE, offset 13 is inside the first name, and 148 is inside
  // "ver=". Counts above the records present are tolerated, but an ANCOUNT of 2 stops before the
  // TXT record, which rejects the answer. Later TXT strings override earlier ones, and an
  // upper-case prefix is not read at all.
  return {
      {"the system's answer", own, 7227, "t1"},
      {"no pool name", answer(), 7227, ""},
      {"another version", answer("t1", 7227, "1.0.5"), std::nullopt, ""},
      {"a longer version", answer("t1", 7227, "1.0.45"), std::nullopt, ""},
      {"SRV port 0", answer("t1", 0), std::nullopt, ""},
      {"PTR record missing", patched(own, 29, {0x00, 0x01}), std::nullopt, ""},
      {"PTR of another service", patched(own, 13, {'_', 'o', 'x'}), std::nullopt, ""},
      {"TXT without ver=", patched(own, 148, {'v', 'e', 'x'}), std::nullopt, ""},
      {"cut inside the TXT record", cut(own, own.size() - 3), std::nullopt, ""},
      {"cut inside the SRV record", cut(own, 100), std::nullopt, ""},
      {"QR clear", patched(own, 2, {0x04}), std::nullopt, ""},
      {"11 bytes", cut(own, 11), std::nullopt, ""},
      {"counts promise more records", patched(own, 6, {0x00, 0x09}), 7227, "t1"},
      {"NSCOUNT and ARCOUNT count too", patched(own, 6, {0, 1, 0, 1, 0, 1}), 7227, "t1"},
      {"counts promise fewer records", patched(own, 6, {0x00, 0x02}), std::nullopt, ""},
      {"PTR name in capitals", patched(own, 13, {'_', 'O', 'T', 'D'}), 7227, "t1"},
      {"more questions than the packet holds", patched(own, 4, {0xFF, 0xFF}), std::nullopt, ""},
      {"compressed, with a question and an address", compressedAnswer(), 7300, "lab1"},
      {"the last ver= decides", withSecondTxt("ver=0.9", "pool=x"), std::nullopt, ""},
      {"the last pool= decides", withSecondTxt("pool=t2", "ver=1.0.4"), 7227, "t2"},
      {"prefixes are case-sensitive", withSecondTxt("POOL=t3", "VER=2"), 7227, ""},
      {"a TXT string running past its record", withSecondTxt("pool=zz", "ver=0.1", 1), 7227,
       "zz"},
  };
}

class MdnsAnswerParsing : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(MdnsAnswerParsing, Table) {
  const AnswerCase& c = GetParam();
  const auto service = parseServiceAnswer(c.packet, kSource, "1.0.4");
  ASSERT_EQ(service.has_value(), c.port.has_value()) << c.what;
  if (!service) return;
  EXPECT_EQ(service->host, "192.168.7.21");
  EXPECT_EQ(service->port, *c.port);
  EXPECT_EQ(service->pool, c.pool);
}

INSTANTIATE_TEST_SUITE_P(Table, MdnsAnswerParsing, ::testing::ValuesIn(answerCases()),
                         testing::CaseName());

// Bytes mutated at random must never make either parser read outside the
// datagram (the sanitizer builds catch that) nor give an inconsistent result.
TEST(MdnsPacketMutation, ParsersStayInsideMutatedPackets) {
  // A fixed seed makes every run mutate the same way.
  std::mt19937 random(5353);
  const std::vector<std::vector<uint8_t>> golden{buildServiceQuery(), answer("t1"),
                                                 compressedAnswer()};
  int services = 0;
  for (int round = 0; round < 100000; ++round) {
    std::vector<uint8_t> packet = golden[round % golden.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // Overwrites a random byte, writes a likely pointer byte (0xC0 or 0xC1), truncates just
      // after `at`, or inserts a byte. Truncation keeps at least one byte, so the later `%
      // datagram.size()` never divides by zero.
      const size_t at = random() % packet.size();
      switch (random() % 4) {
        case 0: packet[at] = static_cast<uint8_t>(random()); break;
        case 1: packet[at] = static_cast<uint8_t>(0xC0 | (random() & 1)); break;
        case 2: packet.resize(at + 1); break;
        default: packet.insert(packet.begin() + static_cast<ptrdiff_t>(at),
                               static_cast<uint8_t>(random()));
      }
    }
    // The parsers get a copy of exactly the datagram's size.
    const std::vector<uint8_t> datagram(packet);
    (void)isServiceQuery(datagram);
    const auto service = parseServiceAnswer(datagram, kSource, "1.0.4");
    if (service) {
      ++services;
      // A parsed service never has port 0.
      ASSERT_NE(service->port, 0);
      const std::string bytes(datagram.begin(), datagram.end());
      // Checks that a non-empty pool name appears right after "pool=" in the datagram itself.
      ASSERT_TRUE(service->pool.empty() || bytes.find("pool=" + service->pool) != std::string::npos)
          << "the pool name comes from the datagram's own bytes";
    }
    uint32_t offset = static_cast<uint32_t>(random() % datagram.size());
    // A successful read must leave the offset no further than the datagram's end.
    if (readDnsName(datagram, offset)) {
      ASSERT_LE(offset, datagram.size());
    }
  }
  EXPECT_GT(services, 0) << "some mutations leave the answer readable";
}

// --- small pieces

TEST(MdnsPacketText, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Case folding applies only to ASCII letters: "[" and "{", "@" and "`", and the bytes 0xC4 and
  // 0xE4 each differ only by 0x20 yet must compare unequal.
  for (const Case& c : {Case{"_OTD._tcp.Local", "_otd._tcp.local", true},
                        Case{"abc", "abd", false},
                        Case{"ab", "abc", false},
                        Case{"", "", true},
                        Case{"[", "{", false},
                        Case{"@", "`", false},
                        Case{"\xC4", "\xE4", false}}) {
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(MdnsPacketText, Ipv4TextAndDescribe) {
  EXPECT_EQ(ipv4Text({127, 0, 0, 1}), "127.0.0.1");
  EXPECT_EQ(ipv4Text({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(ipv4Text({255, 255, 255, 255}), "255.255.255.255");
  EXPECT_EQ(ipv4Text({10, 0, 20, 3}), "10.0.20.3");
  // `describe` shows only the port, not the host or the pool.
  EXPECT_EQ((MdnsService{"10.0.0.1", 7227, "t1"}.describe()), "<MdnsService>(7227)");
}

}  // namespace
}  // namespace ot
