#include "daemon/start/certificate_home.h"

#include <sys/stat.h>

#include "runtime/base/files.h"
#include "runtime/tls/tls_binding.h"

namespace ot {

namespace {

// One directory level, private to its owner; an existing one is left alone.
void makePrivateDirectory(const std::string& path) { ::mkdir(path.c_str(), 0700); }

}  // namespace

std::optional<CertificateHome> certificateHome(std::string_view otdHome, std::string_view home) {
  if (!otdHome.empty()) return CertificateHome{std::string(otdHome), true};
  if (home.empty()) return std::nullopt;
  return CertificateHome{std::string(home) + "/.otk/otd", false};
}

void makeCertificateHome(const CertificateHome& home) {
  if (!home.fromOtdHome) {
    const size_t last = home.directory.rfind('/');
    makePrivateDirectory(home.directory.substr(0, last));
  }
  makePrivateDirectory(home.directory);
}

CertificateOutcome ensureCertificate(const CertificateHome& home) {
  if (filesExists(home.certPath()) && filesExists(home.keyPath())) {
    return CertificateOutcome::kPresent;
  }
  return makeSelfSignedCertificate(home.certPath(), home.keyPath(), "otd")
             ? CertificateOutcome::kMade
             : CertificateOutcome::kCannotWrite;
}

}  // namespace ot
