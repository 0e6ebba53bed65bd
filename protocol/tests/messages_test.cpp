// Golden bytes for every message kind of the catalogue: each writer's exact
// payload, and the reader's view of it; the readers' defaults; the array
// entries and their truncations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/array_entries.h"
#include "protocol/block_messages.h"
#include "protocol/catalogue.h"
#include "protocol/handshake.h"
#include "protocol/heartbeat.h"
#include "protocol/tile_messages.h"
#include "runtime/testing/case_name.h"

namespace ot::messages_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Test-side spellings of the wire, independent of the writers under test.
struct Wire {
  // Bytes appended so far; every builder method returns *this, so a whole payload is spelled as
  // one chain ending in .bytes.
  Bytes bytes;
  // Names longer than eight characters would be cut to their first eight; VRAMFREE and KERNELUS
  // fill all eight with no padding.
  Wire& word(std::string_view w) {  // a field name or kind: 8 bytes, zero padded
    for (size_t i = 0; i < 8; ++i) bytes.push_back(i < w.size() ? uint8_t(w[i]) : 0);
    return *this;
  }
  // Writes the low width bytes of v, least significant first: le(2049, 4) gives 01 08 00 00.
  // Lengths and values are both written this way.
  Wire& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Wire& raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Wire& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // A whole field.
  Wire& u8(std::string_view name, uint8_t v) { return word(name).le(1, 4).le(v, 1); }
  // Every field is its name, then a 4-byte length, then the value, so a u8 field spans 13 bytes, a
  // u32 field 16 and a u64 field 20.
  Wire& u32(std::string_view name, uint32_t v) { return word(name).le(4, 4).le(v, 4); }
  Wire& u64(std::string_view name, uint64_t v) { return word(name).le(8, 4).le(v, 8); }
  // Text carries its characters with no terminator, and the length is the character count; an
  // empty value makes a 12-byte field with length 0.
  Wire& text(std::string_view name, std::string_view v) {
    return word(name).le(v.size(), 4).raw(v);
  }
  Wire& blob(std::string_view name, const Bytes& v) { return word(name).le(v.size(), 4).raw(v); }
};

// Fills consecutive values starting at from, so fills with different starts differ in every
// position and a nonce swapped for a token would show.
HandshakeBytes handshakeBytes(uint8_t from) {
  HandshakeBytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(from + i);
  return b;
}

// One row per message kind and variant: write builds the payload with the writer under test, wire
// is the expected payload spelled with Wire, and readBack runs the reader on the expected bytes
// and checks its fields.
struct GoldenCase {
  const char* name;
  std::function<Bytes()> write;
  Bytes wire;
  std::function<void(std::span<const uint8_t>)> readBack;
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// The reader is fed the golden bytes rather than the written ones, so a writer fault and a reader
// fault each fail on their own line.
TEST_P(Golden, WriterGivesTheWireAndReaderGivesItBack) {
  const GoldenCase& c = GetParam();
  Bytes written = c.write();
  EXPECT_EQ(written, c.wire);
  c.readBack(c.wire);
}

const HandshakeBytes kNonce = handshakeBytes(0x10);
const HandshakeBytes kToken = handshakeBytes(0x80);
// A zero sits inside the block, so a blob reader that stopped at a zero byte would not give back
// all five bytes.
const Bytes kBlock = {1, 2, 3, 0, 5};

// Each number has distinct bytes or sits at a width boundary (2147483648 is 2^31), so a swapped
// order, width or field shows in the golden bytes; machine is an empty string, which must still be
// written as a field.
Hello sampleHello() {
  Hello h;
  h.proto = 8;
  h.nonce = Bytes(kNonce.begin(), kNonce.end());
  h.version = "1.0.4";
  h.ident = "vulkan:llvmpipe:10005:0";
  h.machine = "";
  h.depth = 3;
  h.floor = 4096;
  h.vramTotal = 2147483648;
  h.vramFree = 0;
  h.ramTotal = 0x0102030405060708;
  h.ramFree = 77;
  h.layout = 2049;
  return h;
}

const GoldenCase kGolden[] = {
    {"HELLO", [] { return helloPayload(sampleHello()); },
     Wire()
         .u32("PROTO", 8)
         .blob("NONCE", Bytes(kNonce.begin(), kNonce.end()))
         .text("VERSION", "1.0.4")
         .text("IDENT", "vulkan:llvmpipe:10005:0")
         .text("MACHINE", "")
         .u32("DEPTH", 3)
         .u64("FLOOR", 4096)
         .u64("VRAMTOT", 2147483648)
         .u64("VRAMFREE", 0)
         .u64("RAMTOT", 0x0102030405060708)
         .u64("RAMFREE", 77)
         .u32("LAYOUT", 2049)
         .bytes,
     [](std::span<const uint8_t> p) {
       Hello h = readHello(p);
       Hello want = sampleHello();
       EXPECT_EQ(h.proto, want.proto);
       EXPECT_EQ(h.nonce, want.nonce);
       EXPECT_EQ(h.version, want.version);
       EXPECT_EQ(h.ident, want.ident);
       // The empty MACHINE field reads as a present empty string, not as absent.
       EXPECT_EQ(h.machine, std::optional<std::string>(""));
       EXPECT_EQ(h.depth, 3u);
       EXPECT_EQ(h.floor, 4096u);
       EXPECT_EQ(h.vramTotal, 2147483648u);
       EXPECT_EQ(h.ramTotal, 0x0102030405060708u);
       EXPECT_EQ(h.ramFree, 77u);
       EXPECT_EQ(h.layout, 2049u);
     }},
    {"AUTH",
     [] {
       // The fields go in as proto, version, layout and proof, and the wire keeps that order.
       return authPayload({8, "1.0.4", 2049, Bytes(kToken.begin(), kToken.end())});
     },
     Wire()
         .u32("PROTO", 8)
         .text("VERSION", "1.0.4")
         .u32("LAYOUT", 2049)
         .blob("PROOF", Bytes(kToken.begin(), kToken.end()))
         .bytes,
     [](std::span<const uint8_t> p) {
       Auth a = readAuth(p);
       EXPECT_EQ(a.proto, 8u);
       EXPECT_EQ(a.version, std::optional<std::string>("1.0.4"));
       EXPECT_EQ(a.layout, 2049u);
       EXPECT_EQ(a.proof, Bytes(kToken.begin(), kToken.end()));
     }},
    {"OK_after_AUTH", [] { return okPayload(kToken); },
     Wire().blob("TOKEN", Bytes(kToken.begin(), kToken.end())).bytes,
     [](std::span<const uint8_t> p) { EXPECT_EQ(readOkToken(p), kToken); }},
    {"OK_after_RESULTS", [] { return Bytes(); }, Bytes(),
     [](std::span<const uint8_t> p) { EXPECT_FALSE(readOkToken(p)); }},
    {"BYE", [] { return byePayload(kWhyNoSuchSession); },
     Wire().text("WHY", "no such session").bytes,
     [](std::span<const uint8_t> p) {
       // kWhyNoSuchSession is written as the WHY text field.
       EXPECT_EQ(readByeReason(p), std::optional<std::string>("no such session"));
     }},
    {"RESULTS", [] { return resultsPayload(kToken); },
     Wire().blob("TOKEN", Bytes(kToken.begin(), kToken.end())).bytes,
     [](std::span<const uint8_t> p) {
       // The token is copied into Bytes on both sides so the two can be compared with EXPECT_EQ.
       auto token = readResultsToken(p);
       ASSERT_TRUE(token);
       EXPECT_EQ(Bytes(token->begin(), token->end()), Bytes(kToken.begin(), kToken.end()));
     }},
    {"PING_heartbeat",
     [] {
       // A heartbeat has kind 0 and a pad count of 0, and the wire then carries no PAD field at
       // all.
       return pingPayload({0x1122334455667788, 0, 0});
     },
     Wire().u64("SENT", 0x1122334455667788).u8("KIND", 0).bytes,
     [](std::span<const uint8_t> p) {
       Ping ping = readPing(p);
       EXPECT_EQ(ping.sent, 0x1122334455667788u);
       EXPECT_EQ(ping.kind, 0);
     }},
    {"PING_upload_probe",
     [] {
       // A pad count of 3 adds a PAD blob of three zero bytes after KIND.
       return pingPayload({5, 1, 3});
     },
     Wire().u64("SENT", 5).u8("KIND", 1).blob("PAD", Bytes(3, 0)).bytes,
     [](std::span<const uint8_t> p) {
       Ping ping = readPing(p);
       EXPECT_EQ(ping.kind, 1);
       EXPECT_EQ(ping.padBytes, 0u);  // never read
     }},
    {"PONG",
     [] {
       // AVAILABLE 0 is written as a field; an absent AVAILABLE reads as 1, as the defaults test
       // shows.
       return pongPayload({5, 1, 0, 7});
     },
     Wire().u64("SENT", 5).u8("KIND", 1).u8("AVAILABLE", 0).u32("QUEUED", 7).bytes,
     [](std::span<const uint8_t> p) {
       Pong pong = readPong(p);
       EXPECT_EQ(pong.sent, 5u);
       EXPECT_EQ(pong.kind, 1);
       EXPECT_EQ(pong.available, 0);
       EXPECT_EQ(pong.queued, 7u);
     }},
    {"HOLDS", [] { return holdsPayload(kBlock); }, Wire().blob("BLOCK", kBlock).bytes,
     [](std::span<const uint8_t> p) {
       auto block = readBlockField(p);
       ASSERT_TRUE(block);
       EXPECT_EQ(Bytes(block->begin(), block->end()), kBlock);
     }},
    {"ANSWER_taken",
     [] {
       // With taken 1 the writer drops NEEDMB and FREEMB even though 900 and 512 are given, and
       // the reader reports needMb as 0.
       return answerPayload({1, 900, 512});
     },
     Wire().u8("TAKEN", 1).bytes,
     [](std::span<const uint8_t> p) {
       Answer a = readAnswer(p);
       EXPECT_EQ(a.taken, 1);
       EXPECT_EQ(a.needMb, 0u);
     }},
    {"ANSWER_memory_short",
     [] {
       // With taken 3 both memory figures go on the wire after TAKEN.
       return answerPayload({3, 900, 512});
     },
     Wire().u8("TAKEN", 3).u64("NEEDMB", 900).u64("FREEMB", 512).bytes,
     [](std::span<const uint8_t> p) {
       Answer a = readAnswer(p);
       EXPECT_EQ(a.taken, 3);
       EXPECT_EQ(a.needMb, 900u);
       EXPECT_EQ(a.freeMb, 512u);
     }},
    {"PREPARE",
     [] {
       // A hash entry is 21 bytes inside HASHES: kind in 1 byte, index in 4, length in 8 and hash
       // in 8, with no field names.
       Bytes hashes;
       appendHashEntry(hashes, {1, 2, 4096, 0x8877665544332211});
       // The aggregate is block, source hash, tile items, total items and the hash entries,
       // written as BLOCK, SRCHASH, TILE, N and HASHES.
       return preparePayload({kBlock, 0xAABBCCDDEEFF0011, 4096, 1 << 20, hashes});
     },
     Wire()
         .blob("BLOCK", kBlock)
         .u64("SRCHASH", 0xAABBCCDDEEFF0011)
         .u64("TILE", 4096)
         .u64("N", 1 << 20)
         .blob("HASHES", Wire().le(1, 1).le(2, 4).le(4096, 8).le(0x8877665544332211, 8).bytes)
         .bytes,
     [](std::span<const uint8_t> p) {
       Prepare prep = readPrepare(p);
       ASSERT_TRUE(prep.block && prep.hashes);
       EXPECT_EQ(Bytes(prep.block->begin(), prep.block->end()), kBlock);
       EXPECT_EQ(prep.sourceHash, 0xAABBCCDDEEFF0011u);
       EXPECT_EQ(prep.tileItems, 4096u);
       EXPECT_EQ(prep.items, 1u << 20);
       // HASHES is walked with a cursor; a second read on the exhausted cursor yields no entry.
       ByteCursor cursor(*prep.hashes);
       auto entry = readHashEntry(cursor);
       ASSERT_TRUE(entry);
       EXPECT_EQ(entry->kind, 1);
       EXPECT_EQ(entry->index, 2u);
       EXPECT_EQ(entry->length, 4096u);
       EXPECT_EQ(entry->hash, 0x8877665544332211u);
       EXPECT_FALSE(readHashEntry(cursor));
     }},
    {"NEED",
     [] {
       // A need entry is 5 bytes, kind then index; kind 7 is written and read back as given.
       NeedEntry entries[] = {{0, 1}, {7, 0x01020304}};
       return needPayload(entries);
     },
     Wire().blob("LIST", Wire().le(0, 1).le(1, 4).le(7, 1).le(0x01020304, 4).bytes).bytes,
     [](std::span<const uint8_t> p) {
       std::vector<NeedEntry> list = readNeedList(p);
       ASSERT_EQ(list.size(), 2u);
       EXPECT_EQ(list[0].kind, 0);
       EXPECT_EQ(list[0].index, 1u);
       EXPECT_EQ(list[1].kind, 7);  // the kind byte as received
       EXPECT_EQ(list[1].index, 0x01020304u);
     }},
    {"DATA",
     [] {
       // A data entry is kind (1 byte), index (4), byte count (4) and the bytes; the second entry
       // has no bytes and takes just its 9 fixed bytes.
       Bytes first = {9, 8, 7};
       DataEntry entries[] = {{0, 1, first}, {1, 0, {}}};
       return dataPayload(entries);
     },
     Wire()
         .blob(
             "ARRAYS",
             Wire().le(0, 1).le(1, 4).le(3, 4).raw(Bytes{9, 8, 7}).le(1, 1).le(0, 4).le(0, 4).bytes)
         .bytes,
     [](std::span<const uint8_t> p) {
       // ARRAYS comes back as one span, and entries are read from it in order until the cursor
       // reaches its end.
       auto arrays = readDataArrays(p);
       ASSERT_TRUE(arrays);
       ByteCursor cursor(*arrays);
       auto first = readDataEntry(cursor);
       ASSERT_TRUE(first);
       EXPECT_EQ(Bytes(first->bytes.begin(), first->bytes.end()), (Bytes{9, 8, 7}));
       auto second = readDataEntry(cursor);
       ASSERT_TRUE(second);
       EXPECT_EQ(second->kind, 1);
       EXPECT_TRUE(second->bytes.empty());
       EXPECT_TRUE(cursor.atEnd());
     }},
    {"TILE",
     [] {
       // tilePayload copies slices into SLICES untouched, so two arbitrary bytes are enough here.
       return tilePayload(3, 4096, 8192, Bytes{1, 2});
     },
     Wire().u64("INDEX", 3).u64("LO", 4096).u64("HI", 8192).blob("SLICES", Bytes{1, 2}).bytes,
     [](std::span<const uint8_t> p) {
       Tile t = readTile(p);
       EXPECT_EQ(t.index, 3);
       EXPECT_EQ(t.lo, 4096);
       EXPECT_EQ(t.hi, 8192);
       ASSERT_TRUE(t.slices);
       EXPECT_EQ(t.slices->size(), 2u);
     }},
    {"TILE_without_sliced_arrays", [] { return tilePayload(-2, 0, 1, {}); },
     Wire().u64("INDEX", uint64_t(-2)).u64("LO", 0).u64("HI", 1).blob("SLICES", {}).bytes,
     [](std::span<const uint8_t> p) {
       // INDEX -2 travels as its 64-bit two's-complement value and reads back signed.
       Tile t = readTile(p);
       EXPECT_EQ(t.index, -2);
       ASSERT_TRUE(t.slices);  // present and empty
       EXPECT_TRUE(t.slices->empty());
     }},
    {"TILE_written_in_place",
     [] {
       // The held record is offset, length and hash in 8 bytes each plus presence 0, 25 bytes; the
       // present record takes its length 3 from the bytes and adds presence 1, a 4-byte blob
       // length and the bytes.
       TilePayloadWriter writer(3, 4096, 8192);
       writer.appendHeld(4096, 1024, uint64_t(-1));
       writer.appendPresent(16, 0x55, Bytes{9, 8, 7});
       // finish yields an optional, empty only when the records grow past the payload limit.
       return *writer.finish();
     },
     Wire()
         .u64("INDEX", 3)
         .u64("LO", 4096)
         .u64("HI", 8192)
         .blob("SLICES", Wire()
                             .le(4096, 8).le(1024, 8).le(uint64_t(-1), 8).le(0, 1)
                             .le(16, 8).le(3, 8).le(0x55, 8).le(1, 1).le(3, 4).raw(Bytes{9, 8, 7})
                             .bytes)
         .bytes,
     [](std::span<const uint8_t> p) {
       Tile t = readTile(p);
       ASSERT_TRUE(t.slices);
       // 25 bytes for the held record, 29 for the present record's head and blob length, 3 for its
       // bytes: 57 in all.
       EXPECT_EQ(t.slices->size(), 25u + 29u + 3u);
     }},
    {"TILE_written_in_place_without_records",
     [] { return *TilePayloadWriter(-2, 0, 1).finish(); },
     Wire().u64("INDEX", uint64_t(-2)).u64("LO", 0).u64("HI", 1).blob("SLICES", {}).bytes,
     [](std::span<const uint8_t> p) { EXPECT_TRUE(readTile(p).slices->empty()); }},
    {"DONE_refused", [] { return doneRefusedPayload(9); },
     Wire().u64("INDEX", 9).u8("REFUSED", 1).bytes,
     [](std::span<const uint8_t> p) {
       // A refusal writes only INDEX and REFUSED; MISS is absent and reads as 0.
       Done d = readDone(p);
       EXPECT_EQ(d.index, 9);
       EXPECT_EQ(d.refused, 1);
       EXPECT_EQ(d.miss, 0);
     }},
    {"DONE_miss", [] { return doneMissPayload(9); }, Wire().u64("INDEX", 9).u8("MISS", 1).bytes,
     [](std::span<const uint8_t> p) {
       Done d = readDone(p);
       EXPECT_EQ(d.miss, 1);
       EXPECT_EQ(d.refused, 0);
     }},
    {"DONE_result_with_reductions",
     [] {
       // DoneParts holds the PARTS bytes and the set count written as NBACK; KERNELUS closes the
       // result payload.
       return doneResultPayload(4, Bytes{5}, DoneParts{Bytes{6, 6}, 2}, 1500);
     },
     Wire()
         .u64("INDEX", 4)
         .blob("SLICES", Bytes{5})
         .blob("PARTS", Bytes{6, 6})
         .u64("NBACK", 2)
         .u64("KERNELUS", 1500)
         .bytes,
     [](std::span<const uint8_t> p) {
       Done d = readDone(p);
       EXPECT_EQ(d.index, 4);
       ASSERT_TRUE(d.slices && d.parts);
       EXPECT_EQ(d.parts->size(), 2u);
       EXPECT_EQ(d.partSets, 2u);
       EXPECT_EQ(d.kernelMicros, 1500u);
     }},
    {"DONE_result_without_reductions", [] { return doneResultPayload(4, {}, std::nullopt, 0); },
     Wire().u64("INDEX", 4).blob("SLICES", {}).u64("KERNELUS", 0).bytes,
     [](std::span<const uint8_t> p) {
       // Without parts neither PARTS nor NBACK is written, yet SLICES is present even with no
       // records.
       Done d = readDone(p);
       EXPECT_FALSE(d.parts);
       EXPECT_TRUE(d.slices);
     }},
};

INSTANTIATE_TEST_SUITE_P(EveryKind, Golden, ::testing::ValuesIn(kGolden), testing::RowName());

// Kind values 0 to 14 follow the order of words; each word, zero padded into a FrameWord, must map
// back to its kind.
TEST(Catalogue, KindWordsNameTheFifteenKinds) {
  const char* words[] = {"HELLO",  "AUTH",    "OK",   "BYE",  "RESULTS", "PING", "PONG",  "HOLDS",
                         "ANSWER", "PREPARE", "NEED", "DATA", "TILE",    "DONE", "FINISH"};
  for (int k = 0; k < 15; ++k) {
    const auto kind = static_cast<FrameKind>(k);
    EXPECT_EQ(kindWord(kind), words[k]);
    // Value-initialised, so the bytes past the word stay zero as on the wire.
    FrameWord word{};
    std::copy(kindWord(kind).begin(), kindWord(kind).end(), word.begin());
    EXPECT_EQ(kindOf(word), kind);
  }
  // Lower case, one letter too many, a prefix, the empty word and an eight-letter word filling
  // every byte all fail to match.
  for (std::string_view other : {"hello", "HELLOS", "PIN", "", "RESULTSX"}) {
    FrameWord word{};
    std::copy(other.begin(), other.end(), word.begin());
    EXPECT_FALSE(kindOf(word)) << other;
  }
}

// With 32-byte handshake values, AUTH is PROTO 16 + VERSION 12+5 + LAYOUT 16 + PROOF 12+32 = 93,
// and RESULTS is TOKEN 12+32 = 44.
TEST(Catalogue, ARealAuthIs93BytesAndResults44) {
  HandshakeBytes proof = handshakeProof(kNonce, "secret");
  EXPECT_EQ(authPayload({8, "1.0.4", 2049, Bytes(proof.begin(), proof.end())}).size(), 93u);
  EXPECT_EQ(resultsPayload(kToken).size(), 44u);
}

// An empty payload shows each reader's fallbacks: several are zero or absent, but depth reads 3,
// floor 1024, Pong.available 1 and Done.index -1.
TEST(Readers, AbsentFieldsGiveTheCataloguesDefaults) {
  const Bytes none;
  Hello h = readHello(none);
  EXPECT_EQ(h.proto, 0u);
  EXPECT_FALSE(h.nonce || h.version || h.ident || h.machine);
  EXPECT_EQ(h.depth, 3u);
  EXPECT_EQ(h.floor, 1024u);
  EXPECT_EQ(h.layout, 0u);
  Pong pong = readPong(none);
  EXPECT_EQ(pong.available, 1);
  EXPECT_EQ(pong.queued, 0u);
  EXPECT_EQ(readDone(none).index, -1);
  EXPECT_EQ(readAnswer(none).taken, 0);
  EXPECT_FALSE(readPrepare(none).block);
  EXPECT_FALSE(readTile(none).slices);
  EXPECT_TRUE(readNeedList(none).empty());
  EXPECT_FALSE(readDataArrays(none));
  // A number field shorter than its width reads as absent.
  Bytes shortField = Wire().word("TAKEN").le(0, 4).u32("QUEUED", 0).bytes;
  EXPECT_EQ(readAnswer(shortField).taken, 0);
  // SENT declares 4 bytes holding 99, short of its 8-byte width, so sent reads 0, not 99.
  Bytes shortSent = Wire().word("SENT").le(4, 4).le(99, 4).bytes;
  EXPECT_EQ(readPing(shortSent).sent, 0u);
}

TEST(Readers, FirstFieldOfANameCounts) {
  // When a name repeats, the first field wins: taken is 2.
  Bytes twice = Wire().u8("TAKEN", 2).u8("TAKEN", 1).bytes;
  EXPECT_EQ(readAnswer(twice).taken, 2);
}

// --- Array entries: whole entries only, and DataEntry bounds.

TEST(ArrayEntries, HashesReadUpToTheLastWholeEntry) {
  Bytes hashes;
  // Three 21-byte entries make 63 bytes; cuts at 62, 43 and 42 leave 2 whole entries, 20 and 0
  // leave none, and a partial tail is never read as an entry.
  for (uint32_t i = 0; i < 3; ++i) appendHashEntry(hashes, {0, i, 8, i});
  ASSERT_EQ(hashes.size(), 63u);
  for (size_t cut : {63, 62, 43, 42, 20, 0}) {
    ByteCursor cursor{std::span(hashes).first(cut)};
    size_t read = 0;
    while (readHashEntry(cursor)) ++read;
    EXPECT_EQ(read, cut / 21) << cut;
  }
}

TEST(ArrayEntries, NeedListOfSevenBytesIsOneEntry) {
  // Five bytes make one entry; the two trailing bytes are too few for another and are dropped.
  Bytes list = Wire().le(1, 1).le(4, 4).le(0, 2).bytes;
  Bytes payload = Wire().blob("LIST", list).bytes;
  std::vector<NeedEntry> entries = readNeedList(payload);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].index, 4u);
}

TEST(ArrayEntries, DataEntryRunningPastTheFieldIsRefused) {
  // 13 bytes: kind, index, length 4 and four bytes; every cut from 1 to 12 must be refused and
  // fail the cursor.
  Bytes whole = Wire().le(0, 1).le(2, 4).le(4, 4).raw(Bytes{1, 2, 3, 4}).bytes;
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    ByteCursor cursor{std::span(whole).first(cut)};
    EXPECT_FALSE(readDataEntry(cursor)) << cut;
    EXPECT_TRUE(cursor.failed());
  }
  // A length of 2^32 - 1 with nothing after it.
  Bytes lying = Wire().le(0, 1).le(0, 4).le(0xFFFFFFFF, 4).bytes;
  ByteCursor cursor(lying);
  EXPECT_FALSE(readDataEntry(cursor));
}

TEST(ByteCursor, ReadsStayInsideAndAFailureSticks) {
  // Reading 1 leaves one byte at position 4; the failed u32 does not move the position, and
  // afterwards even a single byte is refused and remaining reports 0.
  Bytes bytes = {1, 0, 0, 0, 2};
  ByteCursor cursor(bytes);
  EXPECT_EQ(cursor.u32(), 1u);
  EXPECT_FALSE(cursor.u32());  // one byte left
  EXPECT_EQ(cursor.position(), 4u);
  EXPECT_FALSE(cursor.byte());  // failed for good
  EXPECT_EQ(cursor.remaining(), 0u);

  ByteCursor huge(bytes);
  // A request for UINT64_MAX bytes is refused.
  EXPECT_FALSE(huge.bytes(UINT64_MAX));
  ByteCursor past(bytes, 9);  // a position past the end reads nothing
  EXPECT_EQ(past.remaining(), 0u);
  EXPECT_FALSE(past.byte());

  Bytes blob = {3, 0, 0, 0, 'a', 'b'};
  // The blob declares 3 bytes but only 2 follow; the failed blob leaves the position at 0, its
  // length prefix unconsumed.
  ByteCursor shortBlob(blob);
  EXPECT_FALSE(shortBlob.blob());
  EXPECT_EQ(shortBlob.position(), 0u);
}

}  // namespace
}  // namespace ot::messages_test
