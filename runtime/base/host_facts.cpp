/*
 * Works out the facts a process reports about itself and its machine. executablePath asks the
 * system first and falls back to argument 0 searched along PATH through resolveArg0.
 * MachineIdentity::get runs workOut at most once per instance: an environment override wins, else
 * the first valid machine-id file is hashed by derivedMachineIdentity. dataLayout packs byte order
 * and pointer width into one code, and describeDataLayout turns such a code back into text.
 */
#include "runtime/base/host_facts.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "runtime/base/environment.h"
#include "runtime/base/file_descriptors.h"
#include "runtime/base/files.h"
#include "runtime/base/hex.h"
#include "runtime/base/process.h"
#include "runtime/base/sha256.h"

namespace ot {

namespace {

constexpr size_t kModuleNameBuffer = 1024;

// The fixed message of the identity's keyed hash: another application that
// derives its own identity from the same machine id gets another value.
constexpr std::string_view kIdentityPurpose = "otd machine identity";

// Upper and lower case are both accepted, and the text itself is the HMAC key, so the same id in
// another case gives another identity.
bool isMachineIdText(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> resolveArg0(std::string_view arg0, std::string_view searchPath,
                                       const std::function<bool(const std::string&)>& exists) {
  if (arg0.empty()) return std::nullopt;
  // A slash or backslash anywhere counts as a path already, so a relative "bin/prog" comes back as
  // it is and PATH is not searched.
  if (arg0.find_first_of("/\\") != std::string_view::npos) return std::string(arg0);
  while (!searchPath.empty()) {
    size_t end = searchPath.find(':');
    std::string_view piece = searchPath.substr(0, end);
    // Steps past the piece and its colon; with no colon left, it takes the rest, which ends the
    // loop. For example, "/bin::/usr/bin/" gives "/bin", "" (skipped) and "/usr/bin/", which is
    // joined as "/usr/bin/prog".
    searchPath.remove_prefix(end == std::string_view::npos ? searchPath.size() : end + 1);
    if (piece.empty()) continue;
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    std::string joined = std::string(piece) + "/" + std::string(arg0);
    if (exists(joined)) return joined;
  }
  // No directory held it, so the bare name comes back rather than none.
  return std::string(arg0);
}

std::optional<std::string> executablePath() {
  char buffer[kModuleNameBuffer];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no NUL and gives -1 on failure; a result that fills the whole buffer may have
  // been cut, so only a shorter one is used.
  if (length >= 1 && static_cast<size_t>(length) < sizeof buffer) {
    return std::string(buffer, static_cast<size_t>(length));
  }
  const std::vector<std::string>& arguments = processArguments();
  return resolveArg0(arguments.empty() ? std::string_view() : std::string_view(arguments[0]),
                     environmentVariable("PATH"),
                     [](const std::string& path) { return pathExists(path); });
}

std::string derivedMachineIdentity(std::string_view machineIdText) {
  Sha256Digest mac = hmacSha256(machineIdText, kIdentityPurpose);
  // Half of the 32-byte digest becomes 32 hex digits, which the groups below split as 8+4+4+4+12.
  std::string hex = hexLower(mac.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

MachineIdentity::MachineIdentity(std::vector<std::string> machineIdFiles)
    : machineIdFiles_(std::move(machineIdFiles)) {}

const std::string& MachineIdentity::get() {
  // After the first call returns, identity_ is never written again, so later callers read it
  // without a lock.
  std::call_once(once_, [this] { identity_ = workOut(); });
  return identity_;
}

std::string MachineIdentity::workOut() const {
  std::string given = environmentVariable("OT_PAR_MACHINE");
  if (!given.empty()) return given;
  for (const std::string& path : machineIdFiles_) {
    std::optional<std::string> text = filesReadText(path);
    if (!text) continue;
    // With no line feed, find gives npos and the whole text is the first line; a trailing "\r"
    // makes the line fail the check.
    std::string_view firstLine = std::string_view(*text).substr(0, text->find('\n'));
    if (isMachineIdText(firstLine)) return derivedMachineIdentity(firstLine);
  }
  // Neither the override nor any file gave an identity.
  return "";
}

const std::string& machineId() {
  // A function-local static, built on first use; concurrent first callers wait for it.
  static MachineIdentity identity;
  return identity.get();
}

uint32_t dataLayout() {
  std::string override = environmentVariable("OTD_TEST_LAYOUT");
  if (!override.empty()) {
    uint32_t value = 0;
    for (char c : override) {
      if (c < '0' || c > '9') break;
      // Digits are read up to the first non-digit, so "12ab" gives 12.
      value = value * 10 + static_cast<uint32_t>(c - '0');  // wraps modulo 2^32
    }
    return value;
  }
  const uint32_t one = 1;
  uint8_t firstByte;
  // Reads the lowest-addressed byte of 1, which is 1 only on a little-endian host.
  std::memcpy(&firstByte, &one, 1);
  uint32_t byteOrder = firstByte == 1 ? 1 : 2;
  // For example, a big-endian host with 4-byte pointers gives 2 | 4 << 8 = 1026.
  return byteOrder | static_cast<uint32_t>(sizeof(void*)) << 8;
}

std::string describeDataLayout(uint32_t layout) {
  char text[48];
  std::snprintf(text, sizeof text, "%s-endian, %u-byte pointers",
                (layout & 0xff) == 1 ? "little" : "big", (layout >> 8) & 0xff);
  return text;
}

}  // namespace ot
