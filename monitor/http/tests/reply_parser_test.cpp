/*
 * Tests the HTTP reply parser, the chunked decoder and location resolution through tables of
 * cases. Each ParseCase feeds raw reply bytes to parseHttpResponse and compares the status, the
 * error, the body, every header in order, and the URL carried through. A separate test builds a
 * reply of 2^20 lines of one header to check that joining their values stays fast. ChunkedTest
 * puts a 4-byte prefix before the body and starts the output with earlier bytes. That way it
 * checks that decodeChunked reads from the given offset and appends rather than replaces.
 */
#include "monitor/http/reply_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/http/location.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

struct ParseCase {
  const char* name;
  std::string reply;
  int32_t status;
  // An empty optional means the parse must report no error; rows with an error still check status,
  // body and headers, so partial results are pinned too.
  std::optional<std::string> error;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // all of them, in order
};

// Lets gtest print only the case name for a failing row instead of the whole reply text.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// The parser takes bytes, so each character is copied as one byte, with CR and LF kept as written.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsTheReply) {
  const ParseCase& c = GetParam();
  // Every row parses against the same URL, which the last check expects back unchanged in the
  // response.
  const HttpResponse response = parseHttpResponse(Url("http://h/"), bytesOf(c.reply));
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.error, c.error);
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body);
  // Copying into a vector of pairs makes the comparison check iteration order as well as names and
  // values.
  std::vector<std::pair<std::string, std::string>> headers(response.headers.begin(), response.headers.end());
  EXPECT_EQ(headers, c.headers);
  EXPECT_EQ(response.url.text(), "http://h/");
}

using H = std::vector<std::pair<std::string, std::string>>;
// Spelled once so the rows below read as having no error.
const std::optional<std::string> kNoError;

// Worked rows: Content-Length 5 over ten bytes gives "01234", "3abc" reads 3 and gives "012", and
// "x5" gives no body. Two Set-Cookie lines in different case join as "a=1, b=2" at the first one's
// place. A chunked coding wins over Content-Length 1 and yields "abc". Bare LF line ends and an
// empty reply give status 0 with an error. A chunked body cut short keeps status 206 and the "abc"
// already decoded.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseTest,
    ::testing::Values(
        ParseCase{"content length caps the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789",
                  200, kNoError, "01234", H{{"content-length", "5"}}},
        ParseCase{"content length past the bytes gives them all",
                  "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n0123", 200, kNoError, "0123",
                  H{{"content-length", "50"}}},
        ParseCase{"content length without leading digits gives no body",
                  "HTTP/1.1 200 OK\r\nContent-Length: x5\r\n\r\n0123", 200, kNoError, "",
                  H{{"content-length", "x5"}}},
        ParseCase{"content length reads its leading digits", "HTTP/1.1 200 OK\r\nContent-Length: 3abc\r\n\r\n0123",
                  200, kNoError, "012", H{{"content-length", "3abc"}}},
        ParseCase{"no length takes every byte after the head", "HTTP/1.0 404 Not Found\r\n\r\nnone\r\n\r\nhere",
                  404, kNoError, "none\r\n\r\nhere", H{}},
        ParseCase{"names in any case join at the first one's place",
                  "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-One:  inner  space \r\nset-cookie: b=2\r\n\r\n",
                  200, kNoError, "", H{{"set-cookie", "a=1, b=2"}, {"x-one", "inner  space"}}},
        ParseCase{"a line without a colon is skipped", "HTTP/1.1 200 OK\r\nnonsense\r\nA: 1\r\n\r\n", 200,
                  kNoError, "", H{{"a", "1"}}},
        ParseCase{"continuation lines are plain lines", "HTTP/1.1 200 OK\r\nA: 1\r\n folded: 2\r\n\r\n", 200,
                  kNoError, "", H{{"a", "1"}, {"folded", "2"}}},
        ParseCase{"status reads at most three digits", "HTTP/1.1 2004 Odd\r\n\r\n", 200, kNoError, "", H{}},
        ParseCase{"status without digits is 0 with no error", "HTTP/1.1 OK\r\n\r\n", 0, kNoError, "", H{}},
        ParseCase{"status line without a space", "HTTP/1.1\r\n\r\n", 0, kNoError, "", H{}},
        ParseCase{"blanks around the status line are trimmed", " \tHTTP/1.1 301 Moved\r\n\r\n", 301,
                  kNoError, "", H{}},
        ParseCase{"a first line that is not HTTP", "http/1.1 200 OK\r\n\r\n", 0,
                  "malformed response (no status line)", "", H{}},
        ParseCase{"bare LF line ends", "HTTP/1.1 200 OK\nA: 1\n\nbody", 0,
                  "malformed response (no end of headers)", "", H{}},
        ParseCase{"an empty reply", "", 0, "malformed response (no end of headers)", "", H{}},
        ParseCase{"chunked: one chunk and the last",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
                  kNoError, "hello", H{{"transfer-encoding", "chunked"}}},
        ParseCase{"chunked named in any case after another coding",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\nContent-Length: 1\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n",
                  200, kNoError, "abc", H{{"transfer-encoding", "gzip, CHUNKED"}, {"content-length", "1"}}},
        ParseCase{"chunked body without its last chunk keeps what came",
                  "HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\nde", 206,
                  "malformed chunked body", "abc", H{{"transfer-encoding", "chunked"}}}),
    testing::RowName{});

// A hostile server can repeat one header line until the reply cap: joining
// by copying the value so far would take hours for a reply of a few MiB
// (and then this test times out); grown in place it takes a moment.
TEST(ParseReply, JoinsAMillionRepeatsOfOneHeaderQuickly) {
  // 2^20 = 1,048,576 header lines of 6 bytes each make a reply of about 6 MiB.
  constexpr size_t kRepeats = 1 << 20;
  std::string reply = "HTTP/1.1 200 OK\r\n";
  // The status line, 6 bytes per repeat and the closing CRLF, so building the reply does not
  // reallocate as it grows.
  reply.reserve(reply.size() + kRepeats * 6 + 2);
  // Even lines are "a: x" and odd lines "A: y"; the names differ only in case, so all of them must
  // fold into one header.
  for (size_t i = 0; i < kRepeats; ++i) reply += i % 2 ? "A: y\r\n" : "a: x\r\n";
  reply += "\r\n";
  const HttpResponse response = parseHttpResponse(Url("http://h/"), bytesOf(reply));
  ASSERT_EQ(response.headers.size(), 1u);
  const std::string* joined = responseHeader(response, "a");
  ASSERT_NE(joined, nullptr);
  // Each value is one byte and each join adds ", ", so n values take n + 2(n - 1) = 3n - 2 bytes,
  // which is 3,145,726 for n = 2^20.
  EXPECT_EQ(joined->size(), kRepeats * 3 - 2);
  // The values alternate x, y from the first line, which shows that they join in line order.
  EXPECT_EQ(joined->substr(0, 10), "x, y, x, y");
}

// body is the chunked text after a 4-byte prefix, complete is the expected return value, and
// decoded is what must follow "kept:" in the output.
struct ChunkCase {
  const char* name;
  std::string body;
  bool complete;
  std::string decoded;
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class ChunkedTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkedTest, Decodes) {
  const ChunkCase& c = GetParam();
  // The "head" prefix with start offset 4 checks that the decoder skips the bytes before its
  // start.
  const std::vector<uint8_t> bytes = bytesOf("head" + c.body);
  // The output starts non-empty, so the check shows that decoding appends, and that a failing case
  // keeps the chunks read before the fault.
  std::vector<uint8_t> body = bytesOf("kept:");
  EXPECT_EQ(decodeChunked(bytes.data(), 4, static_cast<uint32_t>(bytes.size()), body), c.complete);
  EXPECT_EQ(std::string(body.begin(), body.end()), "kept:" + c.decoded);
}

// Worked rows: sizes "a" and "B" give 10 and 11 bytes. In "2\r\nabXY1..." the two bytes after "ab"
// are skipped unread, so "1" is the next size. Eight hex digits are accepted, but nine significant
// ones fail even after leading zeros. A size of ffffffff past the buffer end fails. A body
// stopping before the last chunk returns false and keeps "abc".
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedTest,
    ::testing::Values(
        ChunkCase{"one chunk then the last", "5\r\nhello\r\n0\r\n\r\n", true, "hello"},
        ChunkCase{"hex sizes in both cases", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n", true,
                  "0123456789abcdefghijk"},
        ChunkCase{"extensions after the size are passed over", "3;name=v \r\nabc\r\n0;x\r\n", true, "abc"},
        ChunkCase{"trailers after the last chunk are not read", "1\r\nz\r\n0\r\nTrailer: x\r\n\r\n", true, "z"},
        ChunkCase{"the last chunk needs no line end", "1\r\nz\r\n0", true, "z"},
        ChunkCase{"two bytes after the data are skipped unseen", "2\r\nabXY1\r\nc\r\n0\r\n", true, "abc"},
        ChunkCase{"eight hex digits are a size", "00000002\r\nab\r\n0\r\n", true, "ab"},
        ChunkCase{"nine significant hex digits are malformed", "100000002\r\nab\r\n0\r\n", false, ""},
        ChunkCase{"leading zeros are not counted", "000000005\r\nhello\r\n0000000000000\r\n", true, "hello"},
        ChunkCase{"nine significant digits after zeros would wrap to 2", "0000100000002\r\nab\r\n0\r\n", false, ""},
        ChunkCase{"a size past the end is malformed", "ffffffff\r\nab\r\n0\r\n", false, ""},
        ChunkCase{"a size without a line end is malformed", "5", false, ""},
        ChunkCase{"no hex digit is malformed", "\r\nabc\r\n0\r\n", false, ""},
        ChunkCase{"a body that stops before the last chunk", "3\r\nabc\r\n", false, "abc"},
        ChunkCase{"an empty body", "", false, ""}),
    testing::RowName{});

// Per the cases: a relative name replaces the last path segment, and its own query replaces the
// base's. "/x/y" replaces the whole path, "//other/p" stays a path on the base host, and "../d" is
// not normalized. An empty location keeps the base. Any location with "://", in any case, is taken
// whole.
TEST(ResolveLocation, FollowsTheClientsOwnRules) {
  struct Case {
    std::string base, location, resolved;
  };
  const Case cases[] = {
      {"http://h/a/c", "b", "http://h/a/b"},
      {"http://h", "b", "http://h/b"},
      {"http://h:8080/a/c?q=1", "b?z", "http://h:8080/a/b?z"},
      {"http://h/a/c", "/x/y", "http://h/x/y"},
      {"http://h/a/c", "//other/p", "http://h//other/p"},
      {"http://h/a/c", "../d", "http://h/a/../d"},
      {"http://h/a/", "", "http://h/a/"},
      {"http://h/a/c", "HTTPS://elsewhere/z", "HTTPS://elsewhere/z"},
      {"http://h/a/c", "http://e:1/", "http://e:1/"},
      {"HTTP://H:80/", "x", "HTTP://H:80/x"},
  };
  // Each failure message names the base and the location that produced it.
  for (const Case& c : cases) {
    EXPECT_EQ(resolveLocation(Url(c.base), c.location).text(), c.resolved) << c.base << " + " << c.location;
  }
}

}  // namespace
}  // namespace ot
