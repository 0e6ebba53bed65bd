// The opening of both links: HELLO, AUTH, OK, BYE and RESULTS payloads, the
// proof and token both sides compute from the nonce and the pool secret, and
// the two decisions of the handshake (the program's over HELLO, the daemon's
// over AUTH). Pure functions; any thread.
//
//   PROOF = SHA-256(NONCE || pool secret)    TOKEN = SHA-256(NONCE || PROOF)
//
// An empty secret keeps the open handshake: the proof then covers the nonce
// alone, and any program that speaks the protocol is accepted. Proofs and
// tokens are compared in constant time, and never logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/catalogue.h"

namespace ot {

using HandshakeBytes = std::array<uint8_t, kHandshakeBytes>;  // a NONCE, PROOF or TOKEN

// HELLO, as the daemon writes it and as the program reads it (with the
// reader's defaults). Texts and the nonce are kept as they came, whatever
// their length, so the checks can say what was wrong.
struct Hello {
  uint32_t proto = 0;
  std::optional<std::vector<uint8_t>> nonce;
  std::optional<std::string> version;
  std::optional<std::string> ident;
  std::optional<std::string> machine;  // written even when empty
  uint32_t depth = kDaemonDepthMax;
  uint64_t floor = kDaemonFloorMin;
  uint64_t vramTotal = 0;
  uint64_t vramFree = 0;
  uint64_t ramTotal = 0;
  uint64_t ramFree = 0;
  uint32_t layout = 0;
};

// Fields in the catalogue's order; a text or nonce that is none is left out.
std::vector<uint8_t> helloPayload(const Hello& hello);
Hello readHello(std::span<const uint8_t> payload);

// The program's checks of a HELLO, in the catalogue's order (the frame's kind
// is the caller's to check first).
enum class HelloVerdict {
  Accepted,
  NotAnOtd,         // NONCE absent or not 32 bytes
  AnotherProtocol,  // PROTO is not 8
  AnotherVersion,   // VERSION or IDENT absent, or VERSION is not "1.0.4"
  AnotherLayout,    // LAYOUT is not the program's
};
HelloVerdict judgeHello(const Hello& hello, uint32_t ownLayout);

// AUTH, as the program writes it and the daemon reads it.
struct Auth {
  uint32_t proto = 0;
  std::optional<std::string> version;
  uint32_t layout = 0;
  std::optional<std::vector<uint8_t>> proof;  // any length as received
};

// PROTO, VERSION, LAYOUT, PROOF; an absent version or proof is left out.
std::vector<uint8_t> authPayload(const Auth& auth);
Auth readAuth(std::span<const uint8_t> payload);

// The pool secret of this process: OT_PAR_SECRET, read at each call; empty
// when unset (or longer than the environment reader takes).
std::string poolSecret();

HandshakeBytes handshakeProof(std::span<const uint8_t, kHandshakeBytes> nonce,
                              std::string_view secret);
HandshakeBytes sessionToken(std::span<const uint8_t, kHandshakeBytes> nonce,
                            std::span<const uint8_t, kHandshakeBytes> proof);

// True when the two byte ranges are equal; the time taken does not depend on
// where they differ. A proof or token of another length never equals.
bool handshakeBytesEqual(std::span<const uint8_t> received,
                         std::span<const uint8_t, kHandshakeBytes> expected);

// The daemon's decision over AUTH. The layout is compared only for PROTO 8;
// everything else wrong is "version or pool secret".
enum class AuthVerdict {
  Accepted,
  AnotherLayout,    // BYE "another data layout"
  VersionOrSecret,  // BYE "version or pool secret"
};
struct AuthDecision {
  AuthVerdict verdict = AuthVerdict::VersionOrSecret;
  HandshakeBytes token{};  // the session token, when accepted
};
AuthDecision judgeAuth(const Auth& auth, std::span<const uint8_t, kHandshakeBytes> nonce,
                       std::string_view secret, uint32_t ownLayout);
// The WHY text of a refusal ("" for Accepted).
std::string_view byeReason(AuthVerdict verdict);

// OK after AUTH carries TOKEN; OK after RESULTS carries nothing.
std::vector<uint8_t> okPayload(std::span<const uint8_t, kHandshakeBytes> token);
// The TOKEN of an OK, when it has exactly 32 bytes.
std::optional<HandshakeBytes> readOkToken(std::span<const uint8_t> payload);

std::vector<uint8_t> byePayload(std::string_view why);
std::optional<std::string> readByeReason(std::span<const uint8_t> payload);

std::vector<uint8_t> resultsPayload(std::span<const uint8_t, kHandshakeBytes> token);
// RESULTS' TOKEN as it came (any length): the session table compares it.
std::optional<std::span<const uint8_t>> readResultsToken(std::span<const uint8_t> payload);

}  // namespace ot
