/*
 * Opens a TCP connection to a daemon and wraps it in TLS. The link is accepted only when the
 * peer's certificate fingerprint matches the pin stored under the host and port; on first contact
 * the fingerprint is pinned. Through sameAs, a second link can be made to present the same
 * fingerprint as the first. On failure the reason is reported, as a notice for certificate
 * mismatches, and the stream is closed before nothing is returned.
 */
#include "remote/pinned_link.h"

#include "remote/remote_report.h"
#include "runtime/base/settings.h"
#include "runtime/net/socket.h"
#include "runtime/tls/tls_binding.h"

namespace ot {
namespace {

// What the user is told to edit: the store's file, or its name when it
// lives nowhere on disk.
std::string storePlace(const Settings& store) {
  return store.filePath ? *store.filePath : std::string("the par settings");
}

// The certificate check against the store; "" when the link is accepted.
// A first contact pins before anything else is said on the link, so the pin
// outlives a daemon that then declines the program.
std::string checkCertificate(const std::string& host, uint16_t port,
                             const std::string& fingerprint, std::string_view sameAs,
                             bool& loud) {
  // An empty fingerprint fails before the store is opened.
  if (fingerprint.empty()) return "the daemon sent no certificate";
  Settings store = settingsOpen(kPinStoreName);
  const std::string key = pinKey(host, port);
  const std::optional<std::string_view> pin = settingsGet(store, key);
  // The pin comparison comes before the sameAs comparison, so a changed certificate is reported
  // with the instructions to remove the pin.
  if (pin && *pin != fingerprint) {
    loud = true;
    return "certificate changed (now " + fingerprint + "): remove " + key + " from " +
           storePlace(store) + " to trust it again";
  }
  if (!sameAs.empty() && sameAs != fingerprint) {
    loud = true;
    return "the results link presented another certificate (now " + fingerprint + ")";
  }
  // The pin is written and saved only when none existed and sameAs agreed, so a results link with
  // another certificate pins nothing.
  if (!pin) {
    settingsSet(store, key, fingerprint);
    settingsSave(store);
    remoteReport("par: remote %s: certificate %s pinned as %s", host.c_str(),
                 fingerprint.c_str(), key.c_str());
  }
  return "";
}

}  // namespace

std::string pinKey(std::string_view host, uint16_t port) {
  return "tls.pin." + std::string(host) + ":" + std::to_string(port);
}

bool hostFitsPinKey(std::string_view host) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    // The host is embedded in the settings key, so control bytes, space, DEL, '=' and '#' are
    // refused; bytes above 0x7F pass.
    if (byte <= 0x20 || byte == 0x7F || c == '=' || c == '#') return false;
  }
  return true;
}

std::optional<PinnedLink> openPinnedLink(const std::string& host, uint16_t port,
                                         int32_t connectMs, std::string_view sameAs,
                                         int32_t sendStallMs) {
  // The host is checked before any connection is attempted.
  if (!hostFitsPinKey(host)) {
    remoteReport("par: remote %s: bad host name", host.c_str());
    return std::nullopt;
  }
  SocketRef socket = connectSocket(host.c_str(), port, connectMs);
  if (!socket) {
    const std::optional<SocketError> error = takeSocketError();
    remoteReport("par: remote %s: %s", host.c_str(),
                 error ? error->errorMessage().c_str() : "cannot connect");
    return std::nullopt;
  }
  // No-delay and the send stall bound are set before TLS starts, so they already apply to the
  // handshake's writes.
  setNoDelay(*socket);
  setSendTimeout(*socket, sendStallMs);
  PinnedLink link{std::make_unique<TlsStream>(socket), {}};

  std::string reason;
  bool loud = false;
  if (!tlsAvailable()) {
    reason = "no TLS library here (a daemon takes TLS only)";
  } else if (!tlsConnect(*link.stream, host)) {
    reason = "the TLS handshake failed";
  } else {
    link.fingerprint = peerFingerprint(link.stream->session());
    reason = checkCertificate(host, port, link.fingerprint, sameAs, loud);
  }
  // The link is returned with its fingerprint filled in, so a later link can pass it as sameAs.
  if (reason.empty()) return link;
  if (loud) {
    remoteNotice("par: remote %s: %s", host.c_str(), reason.c_str());
  } else {
    remoteReport("par: remote %s: %s", host.c_str(), reason.c_str());
  }
  closeStream(*link.stream);
  return std::nullopt;
}

}  // namespace ot
