// Where otd keeps its certificate and key: OTD_HOME, else ~/.otk/otd, made
// private (mode 0700) one level at a time; and the self-signed pair in it,
// made when either file is missing and never touched when both are there.
// The main thread calls these once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ot {

struct CertificateHome {
  std::string directory;
  bool fromOtdHome = false;  // OTD_HOME named it

  std::string certPath() const { return directory + "/cert.pem"; }
  std::string keyPath() const { return directory + "/key.pem"; }
};

// The directory: `otdHome` when it is not empty; otherwise `home` + "/.otk"
// + "/otd"; none when both are empty.
std::optional<CertificateHome> certificateHome(std::string_view otdHome, std::string_view home);

// Makes the directory with mode 0700: OTD_HOME's one level, or ".otk" and
// then "otd" below the home directory. What exists already is left as it
// is; failures are not reported here (writing the files then fails).
void makeCertificateHome(const CertificateHome& home);

enum class CertificateOutcome {
  kPresent,      // both files were there; neither was touched
  kMade,         // a new pair was written over both paths
  kCannotWrite,  // a file was missing and the new pair could not be written
};

// The pair under the home, with the common name "otd" when it is made (the
// key file gets mode 0600, each file is written whole or not at all).
CertificateOutcome ensureCertificate(const CertificateHome& home);

}  // namespace ot
