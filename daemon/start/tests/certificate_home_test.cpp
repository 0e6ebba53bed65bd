// The certificate's home: OTD_HOME or ~/.otk/otd, made private level by
// level, and the pair made once: a missing file rewrites both, two present
// files (even damaged ones) are never touched.
#include "daemon/start/certificate_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "runtime/base/files.h"
#include "runtime/testing/temporary_directory.h"
#include "runtime/tls/tls_binding.h"

namespace ot {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(CertificateHome, OtdHomeElseTheHomeDirectorysOtkOtd) {
  EXPECT_EQ(certificateHome("/srv/otd", "/home/ann")->directory, "/srv/otd");
  EXPECT_TRUE(certificateHome("/srv/otd", "")->fromOtdHome);
  EXPECT_EQ(certificateHome("", "/home/ann")->directory, "/home/ann/.otk/otd");
  EXPECT_FALSE(certificateHome("", "/home/ann")->fromOtdHome);
  EXPECT_FALSE(certificateHome("", "").has_value());
  EXPECT_EQ(certificateHome("/srv/otd", "")->keyPath(), "/srv/otd/key.pem");
  EXPECT_EQ(certificateHome("/srv/otd", "")->certPath(), "/srv/otd/cert.pem");
}

TEST(CertificateHome, LevelsAreMadePrivateAndTheKeyTooOthersAreLeftAlone) {
  ASSERT_TRUE(tlsAvailable());
  testing::TemporaryDirectory dir;
  CertificateHome home = *certificateHome("", dir.path());
  makeCertificateHome(home);
  EXPECT_EQ(modeOf(dir.file(".otk")), 0700u);
  EXPECT_EQ(modeOf(home.directory), 0700u);
  ASSERT_EQ(ensureCertificate(home), CertificateOutcome::kMade);
  EXPECT_EQ(modeOf(home.keyPath()), 0600u);

  // OTD_HOME's one level only, and an existing directory keeps its mode.
  ASSERT_EQ(::mkdir(dir.file("given").c_str(), 0755), 0);
  CertificateHome given = *certificateHome(dir.file("given/otd"), "");
  makeCertificateHome(given);
  EXPECT_EQ(modeOf(dir.file("given")), 0755u);
  EXPECT_EQ(modeOf(given.directory), 0700u);
}

TEST(CertificateHome, AMissingFileRewritesBothTwoPresentFilesAreNeverTouched) {
  ASSERT_TRUE(tlsAvailable());
  testing::TemporaryDirectory dir;
  CertificateHome home = *certificateHome(dir.path(), "");
  ASSERT_TRUE(filesWrite(home.certPath(), "not a certificate"));
  ASSERT_EQ(ensureCertificate(home), CertificateOutcome::kMade);
  std::string cert = *filesReadText(home.certPath());
  EXPECT_NE(cert, "not a certificate");
  EXPECT_TRUE(filesExists(home.keyPath()));

  ASSERT_TRUE(filesWrite(home.keyPath(), "damaged"));
  EXPECT_EQ(ensureCertificate(home), CertificateOutcome::kPresent);
  EXPECT_EQ(*filesReadText(home.keyPath()), "damaged");
  EXPECT_EQ(*filesReadText(home.certPath()), cert);
}

TEST(CertificateHome, ADirectoryThatCannotBeWrittenIsSaid) {
  ASSERT_TRUE(tlsAvailable());
  testing::TemporaryDirectory dir;
  CertificateHome home = *certificateHome(dir.file("missing/deeper"), "");
  makeCertificateHome(home);  // one level only: "missing" is not made
  EXPECT_EQ(ensureCertificate(home), CertificateOutcome::kCannotWrite);
}

}  // namespace
}  // namespace ot
