// The binding of the TLS library: where it is looked for, its once-only
// load (in child processes, since a process loads it once), and the
// certificate fingerprints.
#include "runtime/tls/tls_binding.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/files.h"
#include "runtime/testing/command_output.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

// --- Search order.

struct CandidateCase {
  // Label for the instantiated test, turned into the test name by the generator at the end of the
  // instantiation.
  const char* name;
  // Override path handed to the search; the empty string stands for no override, as in
  // empty_override_ignored.
  const char* overridePath;
  std::optional<std::string> executable;
  // Paths the stubbed existence check reports as present; any other path counts as absent.
  std::set<std::string> existing;
  std::vector<std::string> expected;
};

// The tail every expected list ends with, whatever the override or executable.
const std::vector<std::string> kFixed = {"/opt/otk/3p/tls/linux64/libwirecrypt.so",
                                         "/opt/3p/tls/linux64/libwirecrypt.so", "libwirecrypt.so"};

// Takes the list by value, appends the fixed tail and returns it; for example,
// then({"/a/libwirecrypt.so"}) gives four entries, the given one first.
std::vector<std::string> then(std::vector<std::string> first) {
  first.insert(first.end(), kFixed.begin(), kFixed.end());
  return first;
}

class CandidateTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateTest, ListsPlacesInSearchOrder) {
  const CandidateCase& c = GetParam();
  // The search learns of files only through this predicate, so the cases need no real files on
  // disk.
  auto exists = [&](const std::string& path) { return c.existing.count(path) > 0; };
  EXPECT_EQ(tlsLibraryCandidates(c.overridePath, c.executable, exists), c.expected);
}

// In override_then_beside the override comes first, then the library beside "/usr/bin/otd", then
// the fixed tail. In no_separator_skips_beside, "otd" has no directory part, so no beside entry is
// expected even though "libwirecrypt.so" exists. In root_directory, "/otd" yields
// "/libwirecrypt.so".
INSTANTIATE_TEST_SUITE_P(
    Places, CandidateTest,
    ::testing::Values(
        CandidateCase{"override_then_beside", "/x/my.so", "/usr/bin/otd",
                      {"/usr/bin/libwirecrypt.so"},
                      then({"/x/my.so", "/usr/bin/libwirecrypt.so"})},
        CandidateCase{"beside_only_when_present", "", "/usr/bin/otd", {}, kFixed},
        CandidateCase{"no_separator_skips_beside", "", "otd", {"libwirecrypt.so"}, kFixed},
        CandidateCase{"backslash_separator", "", "C:\\otk\\otd.exe", {"C:\\otk\\libwirecrypt.so"},
                      then({"C:\\otk\\libwirecrypt.so"})},
        CandidateCase{"root_directory", "", "/otd", {"/libwirecrypt.so"},
                      then({"/libwirecrypt.so"})},
        CandidateCase{"no_executable_path", "", std::nullopt, {}, kFixed},
        CandidateCase{"empty_override_ignored", "", "/a/b", {"/a/libwirecrypt.so"},
                      then({"/a/libwirecrypt.so"})}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The load, once per process: each case runs in a child process.

// Runs tlsAvailable on four threads at once and a fifth time afterwards;
// exits 0 when all five agree with `expected`.
[[noreturn]] void exitWithLoadOutcome(const char* tlsLib, bool expected) {
  // Set before this child's first tlsAvailable call, so that call's load is the one that sees it.
  if (tlsLib != nullptr) setenv("OT_TLS_LIB", tlsLib, 1);
  std::vector<std::thread> threads;
  // Atomic because the four threads add to it concurrently.
  std::atomic<int> agreeing{0};
  // The four threads race on the first load; the fifth call after the joins sees the settled
  // result.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { agreeing += tlsAvailable() == expected ? 1 : 0; });
  for (auto& t : threads) t.join();
  agreeing += tlsAvailable() == expected ? 1 : 0;
  // The exit code is 0 only when all five answers matched, that is, when the count reached 5.
  std::exit(agreeing == 5 ? 0 : 1);
}

TEST(TlsBindingLoad, FindsTheLibraryBesideTheExecutable) {
  // Sets no override, so success here comes from the other places in the search order.
  EXPECT_EXIT(exitWithLoadOutcome(nullptr, true), ::testing::ExitedWithCode(0), "");
}

TEST(TlsBindingLoad, OverrideThatDoesNotLoadFallsThrough) {
  // An override path with no file behind it must still leave tlsAvailable true on all five calls.
  EXPECT_EXIT(exitWithLoadOutcome("/nonexistent/libwirecrypt.so", true),
              ::testing::ExitedWithCode(0), "");
  // The same check with a path given by the build.
  EXPECT_EXIT(exitWithLoadOutcome(OT_TEST_NOT_A_LIBRARY, true), ::testing::ExitedWithCode(0), "");
}

TEST(TlsBindingLoad, LibraryLackingAnExportIsRefusedOnEveryThread) {
  // This library loads but is refused, and the test expects false on all five calls rather than a
  // fall-through to another candidate.
  EXPECT_EXIT(exitWithLoadOutcome(OT_TEST_LACKING_EXPORT, false), ::testing::ExitedWithCode(0),
              "");
}

TEST(TlsBindingLoad, WithoutALibraryEveryWrapperAnswersNothing) {
  // The checks are joined with &&, so the first wrapper that answers something makes the child
  // exit 1. The non-null pointers are not valid objects; each wrapper is expected to answer
  // nothing without using them.
  EXPECT_EXIT(
      {
        setenv("OT_TLS_LIB", OT_TEST_LACKING_EXPORT, 1);
        testing::TemporaryDirectory dir;
        bool nothing = !makeSelfSignedCertificate(dir.file("c.pem"), dir.file("k.pem"), "x") &&
                       !filesExists(dir.file("k.pem")) &&
                       makeTlsServer(dir.file("c.pem"), dir.file("k.pem")) == nullptr &&
                       tlsAcceptSession(reinterpret_cast<TlsServerContext*>(8), 0) == nullptr &&
                       tlsConnectSession(0, "h") == nullptr &&
                       peerFingerprint(reinterpret_cast<TlsSession*>(8)).empty();
        std::exit(nothing ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TlsBindingLoad, LoadingIgnoresBrokenPipe) {
  // With SIGPIPE at its default action, raising it would end the child by signal and fail
  // ExitedWithCode(0); the child survives only if the load changed how SIGPIPE is handled.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        tlsAvailable();
        std::raise(SIGPIPE);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Fingerprints of certificate files.

using testing::commandOutput;

class CertificateFingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before its body runs.
    ASSERT_TRUE(tlsAvailable());
    ASSERT_TRUE(makeSelfSignedCertificate(dir_.file("cert.pem"), dir_.file("key.pem"), "fp"));
    pem_ = *filesReadText(dir_.file("cert.pem"));
    // The reference fingerprint that every edited copy of the file is compared against.
    expected_ = certificateFingerprint(dir_.file("cert.pem"));
  }

  // The fingerprint of the certificate file rewritten by edit.
  template <typename Edit>
  std::string fingerprintOf(Edit edit) {
    // Each edit starts from the untouched text and overwrites edited.pem, so edits never build on
    // one another.
    std::string text = pem_;
    edit(text);
    std::string path = dir_.file("edited.pem");
    // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in functions returning
    // void.
    EXPECT_TRUE(filesWrite(path, text));
    return certificateFingerprint(path);
  }

  static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // Searching resumes after the inserted text, so a replacement that contains `from` is not
    // matched again. For "a\nb" with "\n"→"\r\n": the match at 1 gives "a\r\nb", the search
    // resumes at 3 and finds nothing more.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  }

  testing::TemporaryDirectory dir_;
  std::string pem_;
  std::string expected_;
};

TEST_F(CertificateFingerprintTest, EqualsTheCommandLineDigestOfTheDer) {
  // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
  // compared.
  std::string cli = commandOutput("openssl x509 -in '" + dir_.file("cert.pem") +
                                  "' -outform DER | sha256sum");
  // Stops the test when the command printed no full digest.
  ASSERT_GE(cli.size(), 64u);
  EXPECT_EQ(expected_, cli.substr(0, 64));
}

TEST_F(CertificateFingerprintTest, LineEndingsAndBlanksDoNotMatter) {
  // Turning LF into CRLF, adding trailing spaces and tabs, and adding blank lines around the block
  // must all leave the decoded certificate unchanged.
  EXPECT_EQ(fingerprintOf([](std::string& t) { replaceAll(t, "\n", "\r\n"); }), expected_);
  EXPECT_EQ(fingerprintOf([](std::string& t) { replaceAll(t, "\n", "  \t\n"); }), expected_);
  EXPECT_EQ(fingerprintOf([](std::string& t) { t = "\n\n  " + t + "\n\n"; }), expected_);
}

TEST_F(CertificateFingerprintTest, BrokenBodiesGiveNothing) {
  // A body one character short is no longer a multiple of 4.
  EXPECT_EQ(fingerprintOf([](std::string& t) { t.erase(t.find('\n') + 1, 1); }), "");
  // The fifth character of the body becomes '*', which lies outside the base64 alphabet.
  EXPECT_EQ(fingerprintOf([](std::string& t) { t[t.find('\n') + 5] = '*'; }), "");
  // A padding '=' inside the body rather than at its end.
  EXPECT_EQ(fingerprintOf([](std::string& t) { t[t.find('\n') + 5] = '='; }), "");
  // Markers with no body between them.
  EXPECT_EQ(fingerprintOf([](std::string& t) {
              t = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
            }),
            "");
  // A file that does not exist also gives the empty string.
  EXPECT_EQ(certificateFingerprint(dir_.file("missing.pem")), "");
}

// A null session yields the empty string.
TEST(PeerFingerprint, NullSessionGivesNothing) { EXPECT_EQ(peerFingerprint(nullptr), ""); }

}  // namespace
}  // namespace ot
