/*
 * Tests the URL cutting functions with a table of URL texts. Each row expects the authority start,
 * scheme, host, port, path and query together, so the rules at the edges are checked as one set.
 * indexOfText is checked separately at its boundaries.
 */
#include "monitor/http/url.h"

#include <string>

#include <gtest/gtest.h>

#include "runtime/testing/case_name.h"

namespace ot {
namespace {

// authority is the expected byte offset just after the first "://", or 0 when there is none.
struct Case {
  std::string url;
  uint32_t authority;
  std::string scheme, host;
  uint32_t port;
  std::string path, query;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.url; }

class UrlPartsTest : public ::testing::TestWithParam<Case> {};

TEST_P(UrlPartsTest, CutsTheText) {
  const Case& c = GetParam();
  const Url url(c.url);
  EXPECT_EQ(urlAuthorityStart(url), c.authority);
  EXPECT_EQ(urlScheme(url), c.scheme);
  EXPECT_EQ(urlHost(url), c.host);
  EXPECT_EQ(urlPort(url), c.port);
  EXPECT_EQ(urlPath(url), c.path);
  EXPECT_EQ(urlQuery(url), c.query);
}

// Edge rows: without "://" the authority is 0 and the scheme is "". User information is not split,
// so the host is "user". "[::1]" stops at its first ':', giving "[". The port stops at a non-digit
// (80x gives 80) and wraps modulo 2^32 (4294967297 gives 1). A "://" inside a query still counts,
// and a fragment stays in the path.
INSTANTIATE_TEST_SUITE_P(
    Examples, UrlPartsTest,
    ::testing::Values(
        Case{"s://h", 4, "s", "h", 0, "/", ""},
        Case{"s://h:8080/a/b?x=1&y=2", 4, "s", "h", 8080, "/a/b", "x=1&y=2"},
        Case{"S://H/X", 4, "S", "H", 0, "/X", ""},
        Case{"h/x", 0, "", "h", 0, "/x", ""},
        Case{"/a/b", 0, "", "", 0, "/a/b", ""},
        Case{"s://h?q=1", 4, "s", "h", 0, "/", "q=1"},
        Case{"s://h/p?a?b", 4, "s", "h", 0, "/p", "a?b"},
        Case{"s://h/p#f", 4, "s", "h", 0, "/p#f", ""},
        Case{"s://h:/p", 4, "s", "h", 0, "/p", ""},
        Case{"s://h:abc/p", 4, "s", "h", 0, "/p", ""},
        Case{"s://h:80x/p", 4, "s", "h", 80, "/p", ""},
        Case{"s://h:4294967297/p", 4, "s", "h", 1, "/p", ""},
        Case{"s://user:pw@h/p", 4, "s", "user", 0, "/p", ""},
        Case{"s://[::1]:80/", 4, "s", "[", 0, "/", ""},
        Case{"x?u=s://h/p", 8, "x?u=s", "h", 0, "/p", "u=s://h/p"},
        Case{"", 0, "", "", 0, "/", ""},
        Case{"s://", 4, "s", "", 0, "/", ""},
        Case{"http://example.org:65536", 7, "http", "example.org", 65536, "/", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return testing::caseName(info.param.url) + "_" + std::to_string(info.index); });

// In "abcabc", "abc" at 3 ends exactly at 6, the last place it fits; a start of 4 is past 6 - 3.
TEST(IndexOfText, FindsFromTheStartAndGivesMinusOneAtTheEdges) {
  const Url url("abcabc");
  EXPECT_EQ(indexOfText(url, "bc", 0), 1);
  EXPECT_EQ(indexOfText(url, "bc", 2), 4);
  EXPECT_EQ(indexOfText(url, "abc", 3), 3) << "the last place it fits";
  EXPECT_EQ(indexOfText(url, "abc", 4), -1) << "a start past the last place it fits";
  EXPECT_EQ(indexOfText(url, "", 0), -1) << "an empty needle";
  EXPECT_EQ(indexOfText(url, "abcabcd", 0), -1) << "a needle longer than the text";
  EXPECT_EQ(indexOfText(url, "ABC", 0), -1) << "case counts";
  EXPECT_EQ(indexOfText(url, "x", 0), -1);
}

}  // namespace
}  // namespace ot
