#include "protocol/handshake.h"

#include <algorithm>

#include "protocol/byte_view.h"
#include "runtime/base/constant_time.h"
#include "runtime/base/environment.h"
#include "runtime/base/sha256.h"
#include "runtime/frame/frame_fields.h"

namespace ot {

namespace {

HandshakeBytes digestOf(std::span<const uint8_t, kHandshakeBytes> nonce, const void* tail,
                        size_t tailLength) {
  Sha256 hash;
  hash.update(nonce.data(), nonce.size());
  hash.update(tail, tailLength);
  return hash.finish();
}

}  // namespace

std::vector<uint8_t> helloPayload(const Hello& hello) {
  std::vector<uint8_t> data;
  appendU32Field(data, kFieldProto, hello.proto);
  if (hello.nonce) appendBytesField(data, kFieldNonce, *hello.nonce);
  if (hello.version) appendTextField(data, kFieldVersion, *hello.version);
  if (hello.ident) appendTextField(data, kFieldIdent, *hello.ident);
  if (hello.machine) appendTextField(data, kFieldMachine, *hello.machine);
  appendU32Field(data, kFieldDepth, hello.depth);
  appendU64Field(data, kFieldFloor, hello.floor);
  appendU64Field(data, kFieldVramTotal, hello.vramTotal);
  appendU64Field(data, kFieldVramFree, hello.vramFree);
  appendU64Field(data, kFieldRamTotal, hello.ramTotal);
  appendU64Field(data, kFieldRamFree, hello.ramFree);
  appendU32Field(data, kFieldLayout, hello.layout);
  return data;
}

Hello readHello(std::span<const uint8_t> payload) {
  Hello hello;
  hello.proto = fieldU32(payload, kFieldProto, 0);
  hello.nonce = fieldBytes(payload, kFieldNonce);
  hello.version = fieldText(payload, kFieldVersion);
  hello.ident = fieldText(payload, kFieldIdent);
  hello.machine = fieldText(payload, kFieldMachine);
  hello.depth = fieldU32(payload, kFieldDepth, kDaemonDepthMax);
  hello.floor = fieldU64(payload, kFieldFloor, kDaemonFloorMin);
  hello.vramTotal = fieldU64(payload, kFieldVramTotal, 0);
  hello.vramFree = fieldU64(payload, kFieldVramFree, 0);
  hello.ramTotal = fieldU64(payload, kFieldRamTotal, 0);
  hello.ramFree = fieldU64(payload, kFieldRamFree, 0);
  hello.layout = fieldU32(payload, kFieldLayout, 0);
  return hello;
}

HelloVerdict judgeHello(const Hello& hello, uint32_t ownLayout) {
  if (!hello.nonce || hello.nonce->size() != kHandshakeBytes) return HelloVerdict::NotAnOtd;
  if (hello.proto != kProtocolNumber) return HelloVerdict::AnotherProtocol;
  if (!hello.version || !hello.ident || *hello.version != kProtocolVersion) {
    return HelloVerdict::AnotherVersion;
  }
  if (hello.layout != ownLayout) return HelloVerdict::AnotherLayout;
  return HelloVerdict::Accepted;
}

std::vector<uint8_t> authPayload(const Auth& auth) {
  std::vector<uint8_t> data;
  appendU32Field(data, kFieldProto, auth.proto);
  if (auth.version) appendTextField(data, kFieldVersion, *auth.version);
  appendU32Field(data, kFieldLayout, auth.layout);
  if (auth.proof) appendBytesField(data, kFieldProof, *auth.proof);
  return data;
}

Auth readAuth(std::span<const uint8_t> payload) {
  Auth auth;
  auth.proto = fieldU32(payload, kFieldProto, 0);
  auth.version = fieldText(payload, kFieldVersion);
  auth.layout = fieldU32(payload, kFieldLayout, 0);
  auth.proof = fieldBytes(payload, kFieldProof);
  return auth;
}

std::string poolSecret() { return environmentVariable("OT_PAR_SECRET"); }

HandshakeBytes handshakeProof(std::span<const uint8_t, kHandshakeBytes> nonce,
                              std::string_view secret) {
  return digestOf(nonce, secret.data(), secret.size());
}

HandshakeBytes sessionToken(std::span<const uint8_t, kHandshakeBytes> nonce,
                            std::span<const uint8_t, kHandshakeBytes> proof) {
  return digestOf(nonce, proof.data(), proof.size());
}

bool handshakeBytesEqual(std::span<const uint8_t> received,
                         std::span<const uint8_t, kHandshakeBytes> expected) {
  return constantTimeEquals(received.data(), received.size(), expected.data(), expected.size());
}

AuthDecision judgeAuth(const Auth& auth, std::span<const uint8_t, kHandshakeBytes> nonce,
                       std::string_view secret, uint32_t ownLayout) {
  AuthDecision decision;
  if (auth.proto == kProtocolNumber && auth.layout != ownLayout) {
    decision.verdict = AuthVerdict::AnotherLayout;
    return decision;
  }
  const HandshakeBytes expected = handshakeProof(nonce, secret);
  const bool proofHolds = auth.proof && handshakeBytesEqual(*auth.proof, expected);
  if (auth.proto != kProtocolNumber || !auth.version || *auth.version != kProtocolVersion ||
      !proofHolds) {
    return decision;
  }
  decision.verdict = AuthVerdict::Accepted;
  decision.token = sessionToken(nonce, expected);
  return decision;
}

std::string_view byeReason(AuthVerdict verdict) {
  switch (verdict) {
    case AuthVerdict::AnotherLayout:
      return kWhyAnotherLayout;
    case AuthVerdict::VersionOrSecret:
      return kWhyVersionOrSecret;
    case AuthVerdict::Accepted:
      break;
  }
  return {};
}

std::vector<uint8_t> okPayload(std::span<const uint8_t, kHandshakeBytes> token) {
  std::vector<uint8_t> data;
  appendBytesField(data, kFieldToken, token);
  return data;
}

std::optional<HandshakeBytes> readOkToken(std::span<const uint8_t> payload) {
  auto token = findField(payload, kFieldToken);
  if (!token || token->size() != kHandshakeBytes) return std::nullopt;
  HandshakeBytes bytes;
  std::copy(token->begin(), token->end(), bytes.begin());
  return bytes;
}

std::vector<uint8_t> byePayload(std::string_view why) {
  std::vector<uint8_t> data;
  appendTextField(data, kFieldWhy, why);
  return data;
}

std::optional<std::string> readByeReason(std::span<const uint8_t> payload) {
  return fieldText(payload, kFieldWhy);
}

std::vector<uint8_t> resultsPayload(std::span<const uint8_t, kHandshakeBytes> token) {
  std::vector<uint8_t> data;
  appendBytesField(data, kFieldToken, token);
  return data;
}

std::optional<std::span<const uint8_t>> readResultsToken(std::span<const uint8_t> payload) {
  return findField(payload, kFieldToken);
}

}  // namespace ot
