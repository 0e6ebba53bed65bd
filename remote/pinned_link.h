// One TCP and TLS link to a daemon, its certificate checked against the pin
// before any protocol byte moves. Pins live in the settings store "par" under
// "tls.pin." + host as given + ":" + port, valued with the certificate's
// fingerprint (64 lower-case hexadecimal digits). A pin is written on first
// contact and saved at once, never changed: a daemon whose certificate
// changed is refused, loudly, until the user removes its key. The store is
// opened afresh for every link, so the results link sees the pin that the
// control link stored. Runs on the caller's thread; no lock (two processes
// saving at the same instant can still lose one's new pin).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/frame/frame.h"
#include "runtime/tls/tls_stream.h"

namespace ot {

inline constexpr std::string_view kPinStoreName = "par";

struct PinnedLink {
  std::unique_ptr<TlsStream> stream;  // open, with its TLS session
  std::string fingerprint;            // what the daemon presented, equal to its pin
};

// "tls.pin." + host + ":" + port in decimal.
std::string pinKey(std::string_view host, uint16_t port);

// False for a host that would break its pin key or inject a line into the
// store's file: one holding a byte at or below 0x20, 0x7F, "=" or "#".
bool hostFitsPinKey(std::string_view host);

// Connects within connectMs, runs the TLS client handshake with the host as
// the server name and checks the certificate. sameAs, when not empty, is the
// fingerprint the worker's other link was accepted with: this link must
// present the same certificate even when the store could not keep the pin.
// None when any step fails; the reason is logged as "par: remote <host>:
// <reason>" under OT_PAR_REPORT, and always for a changed certificate.
// A send on the link that moves no byte for sendStallMs fails (and closes
// the link), so a daemon that stops reading cannot hold the sender.
std::optional<PinnedLink> openPinnedLink(const std::string& host, uint16_t port,
                                         int32_t connectMs, std::string_view sameAs = {},
                                         int32_t sendStallMs = kFramePayloadWaitMs);

}  // namespace ot
