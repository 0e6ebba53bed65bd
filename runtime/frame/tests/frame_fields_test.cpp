/*
 * Tests for the frame field format. Writers append little-endian numbers, length-prefixed blobs
 * and fields, each field being an 8-byte name word, a 4-byte length and the value. fieldNameIs
 * compares a stored word with a name, findField and its getters look fields up in a payload, and
 * the read* functions walk a structured value by advancing an offset. The helpers build payloads
 * with the writers themselves, so the readers are checked against exactly what the writers
 * produce. A seeded mutation test then checks that any value found in a damaged payload lies
 * inside it, right behind its own header.
 */
#include "runtime/frame/frame_fields.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::string_view_literals;

// The bytes of v as appendU64 writes them, least significant first: 5 gives {5,0,0,0,0,0,0,0}.
Bytes le64(uint64_t v) {
  Bytes b;
  appendU64(b, v);
  return b;
}

// --- Writers: the exact bytes each one appends.

struct WriterCase {
  const char* name;
  std::function<void(Bytes&)> write;
  Bytes expected;
};

class WriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterTest, AppendsExactBytes) {
  Bytes data = {0xEE};  // writers append; what was there stays
  GetParam().write(data);
  Bytes expected = {0xEE};
  // The expected bytes are the 0xEE prefix followed by the case's bytes, so a writer that cleared
  // or overwrote the vector fails.
  expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
  EXPECT_EQ(data, expected);
}

// Kept at namespace scope because the capture-less field_of_number lambda runs only when the test
// runs, and needs a pointer that is still valid then.
const Bytes kFive = le64(5);

// From these cases, a field name is zero-padded to 8 bytes and cut at 8 or at the first NUL.
// Example: appendU32Field("PROTO", 8) gives five letters, three zeros, length 4,0,0,0 and value
// 8,0,0,0, 16 bytes in all.
INSTANTIATE_TEST_SUITE_P(
    Golden, WriterTest,
    ::testing::Values(
        WriterCase{"u32", [](Bytes& d) { appendU32(d, 0x11223344); }, {0x44, 0x33, 0x22, 0x11}},
        WriterCase{"u64", [](Bytes& d) { appendU64(d, 0x0102030405060708); },
                   {8, 7, 6, 5, 4, 3, 2, 1}},
        WriterCase{"text_blob", [](Bytes& d) { appendTextBlob(d, "abc"); },
                   {3, 0, 0, 0, 'a', 'b', 'c'}},
        WriterCase{"text_blob_ends_at_nul", [](Bytes& d) { appendTextBlob(d, "ab\0c"sv); },
                   {2, 0, 0, 0, 'a', 'b'}},
        WriterCase{"empty_blob", [](Bytes& d) { appendBlob(d, nullptr, 0); }, {0, 0, 0, 0}},
        WriterCase{"field_of_number",
                   [](Bytes& d) { appendField(d, "N", kFive.data(), 8); },
                   {'N', 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
        WriterCase{"u64_field_is_the_same",
                   [](Bytes& d) { appendU64Field(d, "N", 5); },
                   {'N', 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
        WriterCase{"u32_field", [](Bytes& d) { appendU32Field(d, "PROTO", 8); },
                   {'P', 'R', 'O', 'T', 'O', 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0}},
        WriterCase{"byte_field", [](Bytes& d) { appendByteField(d, "KIND", 1); },
                   {'K', 'I', 'N', 'D', 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        WriterCase{"text_field", [](Bytes& d) { appendTextField(d, "WHY", "no"); },
                   {'W', 'H', 'Y', 0, 0, 0, 0, 0, 2, 0, 0, 0, 'n', 'o'}},
        WriterCase{"empty_field", [](Bytes& d) { appendField(d, "FINISH", nullptr, 0); },
                   {'F', 'I', 'N', 'I', 'S', 'H', 0, 0, 0, 0, 0, 0}},
        WriterCase{"name_cut_at_8", [](Bytes& d) { appendFieldName(d, "KERNELUSX"); },
                   {'K', 'E', 'R', 'N', 'E', 'L', 'U', 'S'}},
        WriterCase{"name_cut_at_nul", [](Bytes& d) { appendFieldName(d, "AB\0CD"sv); },
                   {'A', 'B', 0, 0, 0, 0, 0, 0}},
        WriterCase{"empty_name", [](Bytes& d) { appendFieldName(d, ""); }, Bytes(8, 0)},
        WriterCase{"case_kept", [](Bytes& d) { appendFieldName(d, "Pong"); },
                   {'P', 'o', 'n', 'g', 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Names compared, never parsed.

FrameWord word(std::string_view bytes) {
  // Builds a zero-filled word and copies at most its size, so longer text is cut and shorter text
  // is zero-padded. A string_view such as "OK\0X"sv keeps its NUL, which puts 'X' at index 3.
  FrameWord w{};
  for (size_t i = 0; i < bytes.size() && i < w.size(); ++i) w[i] = static_cast<uint8_t>(bytes[i]);
  return w;
}

struct NameCase {
  const char* name;
  FrameWord stored;
  std::string_view word;
  bool expected;
};

class FieldNameTest : public ::testing::TestWithParam<NameCase> {};

// From the cases, the name counts only up to 8 bytes and up to its first NUL, and every stored
// byte after that must be zero. So "OK\0X" is not "OK", and "PONGS" is not "PONG".
TEST_P(FieldNameTest, ComparesTheEightBytes) {
  EXPECT_EQ(fieldNameIs(GetParam().stored, GetParam().word), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Words, FieldNameTest,
    ::testing::Values(NameCase{"equal", word("HELLO"), "HELLO", true},
                      NameCase{"eight_letters", word("VRAMFREE"), "VRAMFREE", true},
                      NameCase{"long_word_first_eight", word("KERNELUS"), "KERNELUSEC", true},
                      NameCase{"prefix_is_not_enough", word("PONGS"), "PONG", false},
                      NameCase{"case_counts", word("pong"), "PONG", false},
                      NameCase{"stored_shorter", word("PON"), "PONG", false},
                      NameCase{"empty_word_zero_name", word(""), "", true},
                      NameCase{"empty_word_other_name", word("A"), "", false},
                      NameCase{"word_ends_at_nul", word("AB"), "AB\0CD"sv, true},
                      NameCase{"stray_byte_after_word", word("OK\0X"sv), "OK", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Field lookup and the getters over one payload per case.

Bytes field(std::string_view name, const Bytes& value) {
  Bytes d;
  // A complete field whose announced length is the value's real size.
  appendField(d, name, value.data(), static_cast<uint32_t>(value.size()));
  return d;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes d;
  for (const Bytes& p : parts) d.insert(d.end(), p.begin(), p.end());
  return d;
}

// A field header that announces more value bytes than follow.
Bytes lyingHeader(std::string_view name, uint32_t length) {
  // Writes the name and the length but no value, so the announced length can be more than the
  // bytes that follow.
  Bytes d;
  appendFieldName(d, name);
  appendU32(d, length);
  return d;
}

struct LookupCase {
  const char* name;
  Bytes payload;
  const char* field;
  std::optional<Bytes> value;  // none: absent
};

class FindFieldTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindFieldTest, FindsTheFirstWholeFieldOfTheName) {
  const LookupCase& c = GetParam();
  auto found = findField(c.payload, c.field);
  ASSERT_EQ(found.has_value(), c.value.has_value());
  if (found) {
    EXPECT_EQ(Bytes(found->begin(), found->end()), *c.value);
    EXPECT_EQ(fieldBytes(c.payload, c.field), c.value);
    // When present, fieldBytes and fieldText must agree with the span findField returned.
    EXPECT_EQ(fieldText(c.payload, c.field), std::string(c.value->begin(), c.value->end()));
  } else {
    EXPECT_EQ(fieldBytes(c.payload, c.field), std::nullopt);
    EXPECT_EQ(fieldText(c.payload, c.field), std::nullopt);
    // When absent, fieldU32 must give back the caller's default.
    EXPECT_EQ(fieldU32(c.payload, c.field, 77), 77u);
  }
}

// The first field of a name wins. A tail shorter than a 12-byte header is ignored. A field whose
// length runs past the end stops the walk, which hides that field and every later one but not
// earlier ones. Example: 12 + 0xFFFFFFF4 is 0x100000000, which is 0 in 32 bits, yet field B must
// still not be found.
INSTANTIATE_TEST_SUITE_P(
    Payloads, FindFieldTest,
    ::testing::Values(
        LookupCase{"empty_payload", {}, "TOKEN", std::nullopt},
        LookupCase{"only", field("TOKEN", {1, 2}), "TOKEN", Bytes{1, 2}},
        LookupCase{"second", join({field("A", {1}), field("B", {2, 3})}), "B", Bytes{2, 3}},
        LookupCase{"first_of_two", join({field("TOKEN", {1}), field("TOKEN", {2})}), "TOKEN",
                   Bytes{1}},
        LookupCase{"empty_value", field("PAD", {}), "PAD", Bytes{}},
        LookupCase{"value_with_nul", field("IDENT", {'a', 0, 'b'}), "IDENT", Bytes{'a', 0, 'b'}},
        LookupCase{"stray_tail_ignored", join({field("A", {1}), Bytes(11, 0xAB)}), "A", Bytes{1}},
        LookupCase{"tail_cannot_name_a_field", join({field("A", {1}), Bytes{'B', 0, 0}}), "B",
                   std::nullopt},
        LookupCase{"runs_past_hides_itself", join({lyingHeader("A", 5), Bytes{1, 2}}), "A",
                   std::nullopt},
        LookupCase{"runs_past_hides_the_rest",
                   join({field("A", {1}), lyingHeader("B", 100), field("C", {3})}), "C",
                   std::nullopt},
        LookupCase{"earlier_field_still_seen", join({field("A", {1}), lyingHeader("B", 100)}),
                   "A", Bytes{1}},
        // 12 + m wraps to a small number in 32 bits; it must not.
        LookupCase{"length_near_4g_does_not_wrap",
                   join({lyingHeader("A", 0xFFFFFFF4u), field("B", {9})}), "B", std::nullopt},
        LookupCase{"length_max", join({lyingHeader("A", 0xFFFFFFFFu), field("B", {9})}), "B",
                   std::nullopt},
        LookupCase{"exact_end", field("A", Bytes(300, 7)), "A", Bytes(300, 7)}),
    [](const auto& info) { return std::string(info.param.name); });

// The values fieldByte, fieldU32 and fieldU64 should give for this case's value.
struct NumberCase {
  const char* name;
  Bytes value;
  uint8_t byte;
  uint32_t u32;
  uint64_t u64;
};

class NumberFieldTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFieldTest, ReadsLeadingBytesOrTheDefault) {
  const NumberCase& c = GetParam();
  // X comes first so that the lookup has to step over a field to reach N. Each width has its own
  // default so a wrong fallback shows.
  Bytes payload = join({field("X", {0xFF}), field("N", c.value)});
  EXPECT_EQ(fieldByte(payload, "N", 0xD1), c.byte);
  EXPECT_EQ(fieldU32(payload, "N", 0xD2D2D2D2u), c.u32);
  EXPECT_EQ(fieldU64(payload, "N", 0xD3D3D3D3D3D3D3D3u), c.u64);
}

constexpr uint32_t kD32 = 0xD2D2D2D2u;
constexpr uint64_t kD64 = 0xD3D3D3D3D3D3D3D3u;

// A getter reads its width from the value's leading bytes when the value holds at least that many,
// and gives the default otherwise. "three" gives byte 1 but the u32 and u64 defaults. In
// "nine_cut_to_eight" the ninth byte 0xFF is ignored, so all three read 5.
INSTANTIATE_TEST_SUITE_P(
    Widths, NumberFieldTest,
    ::testing::Values(NumberCase{"empty", {}, 0xD1, kD32, kD64},
                      NumberCase{"one", {7}, 7, kD32, kD64},
                      NumberCase{"three", {1, 2, 3}, 1, kD32, kD64},
                      NumberCase{"four", {1, 2, 3, 4}, 1, 0x04030201u, kD64},
                      NumberCase{"eight", le64(0x8877665544332211u), 0x11, 0x44332211u,
                                 0x8877665544332211u},
                      NumberCase{"nine_cut_to_eight", join({le64(5), Bytes{0xFF}}), 5, 5u, 5u}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Readers of structured values stay inside what they are given.

TEST(StructuredReaders, WalkAValueWrittenByTheWriters) {
  // The value is a u32, a u64, a 4-byte text blob and a 3-byte blob, and each read advances the
  // offset by its item: 4 + 8 + 8 + 7 = 27 bytes.
  Bytes value;
  appendU32(value, 21);
  appendU64(value, 0x0102030405060708u);
  appendTextBlob(value, "gpu0");
  appendBlob(value, "\0\1\0"sv.data(), 3);
  uint32_t offset = 0;
  EXPECT_EQ(readU32(value, offset), 21u);
  EXPECT_EQ(readU64(value, offset), 0x0102030405060708u);
  EXPECT_EQ(readTextBlob(value, offset), "gpu0");
  EXPECT_EQ(readTextBlob(value, offset), std::string("\0\1\0"sv));  // NULs stay
  EXPECT_EQ(offset, value.size());
  // A read at the end fails and leaves the offset at 27.
  EXPECT_EQ(readU32(value, offset), std::nullopt);
  EXPECT_EQ(offset, value.size());
}

struct ShortCase {
  const char* name;
  Bytes bytes;
  uint32_t offset;
};

class ShortValueTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortValueTest, AnswersNoneAndKeepsTheOffset) {
  const ShortCase& c = GetParam();
  // All three readers share one offset that is checked only at the end, so each failed read must
  // leave it unchanged.
  uint32_t offset = c.offset;
  EXPECT_EQ(readU64(c.bytes, offset), std::nullopt);
  EXPECT_EQ(readTextBlob(c.bytes, offset), std::nullopt);
  EXPECT_EQ(readBlob(c.bytes, offset), std::nullopt);
  EXPECT_EQ(offset, c.offset);
}

// A 4-byte blob length followed by a body that may be shorter than it says.
Bytes blobHeader(uint32_t length, Bytes body = {}) {
  Bytes d;
  appendU32(d, length);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// The last three cases give a blob length, or an offset, that wraps past 2^32 when added. The
// reader has to see it as past the end, not as a small in-range value.
INSTANTIATE_TEST_SUITE_P(
    Values, ShortValueTest,
    ::testing::Values(ShortCase{"empty", {}, 0}, ShortCase{"seven_bytes", Bytes(7, 1), 0},
                      ShortCase{"offset_at_end", Bytes(8, 1), 8},
                      ShortCase{"offset_past_end", Bytes(8, 1), 0xFFFFFFF0u},
                      ShortCase{"blob_longer_than_rest", blobHeader(5, {1, 2}), 0},
                      ShortCase{"blob_length_near_4g", blobHeader(0xFFFFFFFDu, Bytes(3, 0)), 0},
                      ShortCase{"offset_plus_length_wraps", join({Bytes(4, 0), blobHeader(0xFFFFFFFCu)}),
                                4}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Mutated payloads: whatever comes, a found value lies inside the
// payload right behind a header of its name and length (ASan watches the
// reads).

TEST(FindFieldMutation, FoundValuesStayInsideThePayload) {
  // A fixed seed makes every round reproducible.
  std::mt19937 random(1234);
  const char* names[] = {"A", "TOKEN", "SLICES", "KERNELUS", ""};
  for (int round = 0; round < 20000; ++round) {
    Bytes payload;
    // Up to four fields per payload, each value 0 to 39 bytes filled with its field's index. The
    // names include an empty one and an 8-letter one.
    int fields = static_cast<int>(random() % 5);
    for (int f = 0; f < fields; ++f) {
      Bytes value(random() % 40, static_cast<uint8_t>(f));
      payload = join({payload, field(names[random() % 5], value)});
    }
    // Up to three mutations: overwrite a byte, cut the payload at a position, or insert a byte.
    // The loop stops if the payload becomes empty.
    for (int m = static_cast<int>(random() % 4); m > 0 && !payload.empty(); --m) {
      size_t at = random() % payload.size();
      switch (random() % 3) {
        case 0: payload[at] = static_cast<uint8_t>(random()); break;
        case 1: payload.resize(at); break;
        default: payload.insert(payload.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
      }
    }
    Bytes exact(payload.begin(), payload.end());  // no slack behind the end
    const char* name = names[random() % 5];
    auto found = findField(exact, name);
    if (!found) continue;
    // The value must start after a whole 12-byte header inside the buffer and end within it.
    ASSERT_GE(found->data(), exact.data() + kFieldHeaderBytes);
    ASSERT_LE(found->data() + found->size(), exact.data() + exact.size());
    size_t start = static_cast<size_t>(found->data() - exact.data());
    FrameWord stored;
    // The 8 bytes at the header's start must be a name that matches the one looked up.
    std::copy_n(exact.begin() + static_cast<long>(start - kFieldHeaderBytes), kWordBytes, stored.begin());
    EXPECT_TRUE(fieldNameIs(stored, name));
    // The 4 bytes just before the value are its length, and they must equal the size findField
    // returned.
    uint32_t lengthAt = static_cast<uint32_t>(start - kLengthBytes);
    EXPECT_EQ(readU32(exact, lengthAt), found->size());
  }
}

}  // namespace
}  // namespace ot
