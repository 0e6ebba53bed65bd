// Test helper: hexadecimal text of packets, both ways, and the golden packets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ot::testing {

inline std::vector<uint8_t> fromHex(std::string_view hex) {
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return bytes;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// The query, and the answer for port 7227, no pool name and version "1.0.4".
inline constexpr std::string_view kGoldenQueryHex =
    "000000000001000000000000045f6f7464045f746370056c6f63616c00000c8001";
inline constexpr std::string_view kGoldenAnswerHex =
    "000084000000000300000000045f6f7464045f746370056c6f63616c00000c0001000000780015036f7464"
    "045f6f7464045f746370056c6f63616c00036f7464045f6f7464045f746370056c6f63616c000021800100"
    "0000780011000000001c3b036f7464056c6f63616c00036f7464045f6f7464045f746370056c6f63616c00"
    "0010800100000078001005706f6f6c3d097665723d312e302e34";

// A one-shot query as a conventional resolver sends it (ID 0xbeef, RD and
// AD set, the service type in its own letter case, an EDNS OPT record with
// a cookie), and the one-shot answer to it for the golden answer above.
inline constexpr std::string_view kResolverQueryHex =
    "beef01200001000000000001045f4f5444045f746370056c6f63616c00000c000100002904d0000000"
    "00000c000a00088a0b0c0d0e0f1011";
inline constexpr std::string_view kGoldenOneShotAnswerHex =
    "beef85000001000300000000045f4f5444045f746370056c6f63616c00000c0001045f6f7464045f746370"
    "056c6f63616c00000c00010000000a0015036f7464045f6f7464045f746370056c6f63616c00036f7464"
    "045f6f7464045f746370056c6f63616c00002100010000000a0011000000001c3b036f7464056c6f6361"
    "6c00036f7464045f6f7464045f746370056c6f63616c00001000010000000a001005706f6f6c3d097665"
    "723d312e302e34";

}  // namespace ot::testing
